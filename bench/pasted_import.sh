#!/usr/bin/env bash
# A pasted text of N chapters (default 200, about 1.2 kB each) imported through
# POST /api/novels/:id/chapters/import on each server given, in turn, ROUNDS times (default 3): each
# server over a throw-away home, started for its round and stopped after it. Prints the answer's
# total time (curl's) per server and round. Usage:
#   bench/pasted_import.sh build/quillory-server <other build>/quillory-server
set -u
N=${N:-200}
ROUNDS=${ROUNDS:-3}
[ $# -gt 0 ] || { echo "usage: $0 <quillory-server> [<another quillory-server> ...]" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$N" > "$work/body.json" <<'PY'
import json, sys
n = int(sys.argv[1])
text = "".join(f"第{i}章 风起\n" + "山门前风起云涌，众人屏息凝神。" * 40 + "\n" for i in range(1, n + 1))
print(json.dumps({"content": text, "split_mode": "chapter"}))
PY
for r in $(seq 1 "$ROUNDS"); do
  for srv in "$@"; do
    home=$(mktemp -d -p "$work")
    port=$((20000 + RANDOM % 20000))
    HOME=$home PORT=$port "$srv" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.05; done
    id=$(curl -s "http://127.0.0.1:$port/api/novels" -d '{"title":"t"}' |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])')
    t=$(curl -s -o "$work/answer.json" -w '%{time_total}' -H 'Content-Type: application/json' \
      --data-binary @"$work/body.json" "http://127.0.0.1:$port/api/novels/$id/chapters/import")
    n=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1]))["data"]; print(len(d) if d else 0)' \
      "$work/answer.json")
    echo "round $r $srv: $t s for $n chapters"
    kill "$pid"
    wait "$pid" 2>/dev/null
  done
done
