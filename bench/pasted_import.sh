#!/usr/bin/env bash
# A pasted text of N chapters (default 200, about 1.2 kB each) imported through
# POST /api/novels/:id/chapters/import on each server given, in turn, ROUNDS times (default 3): each
# server over a throw-away home, started for its round on a free port that it binds itself, and
# stopped after it. Prints the answer's total time (curl's) per server and round. A round counts
# only when its own server answered it and still runs after it: a server that exits, a port that
# another server answers, or an import that does not answer all N chapters stops the script with
# the reason and the server's last log lines, and no figure is printed for that round. Usage:
#   bench/pasted_import.sh build/quillory-server <other build>/quillory-server
set -u
N=${N:-200}
ROUNDS=${ROUNDS:-3}
[ $# -gt 0 ] || { echo "usage: $0 <quillory-server> [<another quillory-server> ...]" >&2; exit 2; }
for srv in "$@"; do
  [ -x "$srv" ] || { echo "$0: $srv is not an executable server" >&2; exit 2; }
done
work=$(mktemp -d)
pid=""
log=""
stop_server() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
fail() {
  echo "$0: $*" >&2
  if [ -n "$log" ] && [ -s "$log" ]; then
    echo "--- the last lines of its log ($log):" >&2
    tail -n 20 "$log" >&2
  fi
  exit 1
}
alive() { [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }
# The port the server of this round listens on: started with PORT=0, it binds a free port of the
# system's choosing itself, so that no other program can take it first.
here=$(cd "$(dirname "$0")" && pwd)
listening_port() { "$here/listening_port" "$1"; }
# A field of a JSON file, empty when the file is not JSON or has no such field.
json_field() {
  python3 - "$1" "$2" <<'PY' 2>/dev/null
import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."):
    v = v[k]
print(len(v) if isinstance(v, list) else v)
PY
}
real() { python3 -c 'import os, sys; print(os.path.realpath(sys.argv[1]))' "$1"; }

# Waits until the server of this round answers /health, and checks that the answering server is
# the one over this round's home (its data folder), not another one on the same port.
wait_own_server() {
  local answered=""
  for _ in $(seq 1 200); do
    alive || fail "$srv exited before it answered on port $port"
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null; then
      answered=1
      break
    fi
    sleep 0.05
  done
  [ -n "$answered" ] || fail "$srv did not answer /health on port $port within 10 s"
  rm -f "$work/path.json"
  curl -fsS -o "$work/path.json" "http://127.0.0.1:$port/api/settings/data-path" 2>/dev/null ||
    fail "port $port answered /health but not /api/settings/data-path"
  local got
  got=$(json_field "$work/path.json" data.dataPath)
  [ -n "$got" ] && [ "$(real "$got")" = "$(real "$home/Documents/Quillory")" ] ||
    fail "port $port is answered by another server (data folder \"$got\", not $home/Documents/Quillory)"
  alive || fail "$srv exited while it was being checked"
}

python3 - "$N" > "$work/body.json" <<'PY'
import json, sys
n = int(sys.argv[1])
text = "".join(f"第{i}章 风起\n" + "山门前风起云涌，众人屏息凝神。" * 40 + "\n" for i in range(1, n + 1))
print(json.dumps({"content": text, "split_mode": "chapter"}))
PY
for r in $(seq 1 "$ROUNDS"); do
  for srv in "$@"; do
    home=$(mktemp -d -p "$work")
    log="$home/server.log"
    HOME=$home PORT=0 "$srv" >/dev/null 2>"$log" &
    pid=$!
    port=$(listening_port "$pid") || fail "$srv listens on no port"
    wait_own_server
    rm -f "$work/novel.json" "$work/answer.json"
    curl -fsS -o "$work/novel.json" "http://127.0.0.1:$port/api/novels" -d '{"title":"t"}' ||
      fail "creating the novel on port $port failed"
    id=$(json_field "$work/novel.json" data.id)
    [ -n "$id" ] || fail "creating the novel on port $port gave no id: $(head -c 300 "$work/novel.json")"
    out=$(curl -sS -o "$work/answer.json" -w '%{http_code} %{time_total}' -H 'Content-Type: application/json' \
      --data-binary @"$work/body.json" "http://127.0.0.1:$port/api/novels/$id/chapters/import") ||
      fail "the import on port $port got no answer"
    code=${out%% *}
    t=${out#* }
    alive || fail "$srv exited during the import"
    [ "$code" = 200 ] || fail "the import answered $code: $(head -c 300 "$work/answer.json")"
    n=$(json_field "$work/answer.json" data)
    [ "$n" = "$N" ] || fail "the import answered ${n:-no list of} chapters, not $N: $(head -c 300 "$work/answer.json")"
    echo "round $r $srv: $t s for $n chapters"
    stop_server
  done
done
