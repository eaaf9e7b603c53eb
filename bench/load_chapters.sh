#!/usr/bin/env bash
# Load test of the editing routes on loopback: our server against the Node.js peer of
# bench/node_peer.js over the same data folder (a throw-away home with one novel of CHAPTERS
# chapters, imported through our own API). Routes: GET /api/novels, GET one chapter, GET the
# chapter list and PUT save (rotating over 64 chapters, each save a real change). For 8 and 64
# connections the two servers are measured in alternating order, ROUNDS times; prints the medians
# of requests per second and of p99 latency per route (goal: ours at least 1.5x the peer's
# requests per second on every route, and a lower p99). The peer keeps front matter in memory
# under stamps as our store does; PLAIN_PEER=1 also measures the peer without that memory (every
# front matter read on every request) as a second yardstick, in the same alternating rounds.
# OLD_SERVER=<path of another build's quillory-server> also measures that server over the same
# data folder (the build before a change), in the same alternating rounds. Each round also gives
# the CPU time per request of the server measured (user and system time of its process from
# /proc over the round, divided by the requests wrk counted).
#
#   bench/load_chapters.sh [build-dir]   (DURATION=5s ROUNDS=3 THREADS=2 CHAPTERS=1000 CONNECTIONS="8 64"
#                                         ROUTES="novels chapter list save" PLAIN_PEER=0 OLD_SERVER=)
#
# Skipped with a message when wrk or node is missing; stops everything it started.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
server="$build/quillory-server"
duration="${DURATION:-5s}"
rounds="${ROUNDS:-3}"
threads="${THREADS:-2}"
chapters="${CHAPTERS:-1000}"
connections="${CONNECTIONS:-8 64}"
plain_peer="${PLAIN_PEER:-0}"
old_server="${OLD_SERVER:-}"
# Slow answers are counted, not dropped: the peer answers one request at a time.
timeout="${TIMEOUT:-30s}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "wrk is not installed: load_chapters.sh skipped (apt-get install wrk)"
  exit 0
fi
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: load_chapters.sh skipped"
  exit 0
fi
[ -x "$server" ] || { echo "build the server first: ninja -C $build quillory-server" >&2; exit 1; }

work="$(mktemp -d /tmp/quillory-load-chapters-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The port a process started with PORT=0 listens on (the system's free port, bound by the process
# itself, so that no other program can take it first).
listening_port() { "$here/listening_port" "$1"; }
wait_health() {
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server on port $1 did not answer" >&2; return 1
}

# Our server over a throw-away home; the novel is imported through our own API, so that the files
# are the ones our store writes.
mkdir -p "$work/home"
HOME="$work/home" PORT=0 USER_SERVICE_URL="http://127.0.0.1:9" "$server" >/dev/null 2>"$work/server.log" &
pids+=("$!")
ours_pid="$!"
ours_port="$(listening_port "$ours_pid")"
wait_health "$ours_port"
data_dir="$work/home/Documents/Quillory"

ids_file="$work/ids"
node - "$ours_port" "$chapters" "$ids_file" <<'EOF'
'use strict';
const http = require('http');
const fs = require('fs');
const [port, chapters, idsFile] = [Number(process.argv[2]), Number(process.argv[3]), process.argv[4]];
function call(method, path, body) {
  return new Promise((resolve, reject) => {
    const data = body ? Buffer.from(JSON.stringify(body)) : null;
    const req = http.request({ host: '127.0.0.1', port, method, path,
      headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {} }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(parts).toString('utf8'))));
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}
const chars = '天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往，。';
function text(n, seed) {
  let s = '';
  for (let i = 0; i < n; i++) {
    s += chars[(i * 7 + seed) % chars.length];
    if (i % 60 === 59) s += '\n';
  }
  return s;
}
(async () => {
  const novel = await call('POST', '/api/novels', { title: '负载基准', description: '基准小说' });
  const id = novel.data.id;
  let book = '';
  for (let i = 1; i <= chapters; i++) book += `第${i}章 风起\n${text(3000, i)}\n`;
  const imported = await call('POST', `/api/novels/${id}/chapters/import`, { content: book, split_mode: 'chapter' });
  const ids = (imported.data || []).map((c) => c.id);
  if (ids.length !== chapters) throw new Error(`imported ${ids.length} chapters of ${chapters}`);
  fs.writeFileSync(idsFile, [id, ...ids].join('\n') + '\n');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
EOF
novel_id="$(sed -n 1p "$ids_file")"
chapter_id="$(sed -n "$((chapters / 2 + 1))p" "$ids_file")"

PORT=0 DATA_DIR="$data_dir" node "$here/node_peer.js" >/dev/null 2>"$work/node.log" &
pids+=("$!")
node_pid="$!"
node_port="$(listening_port "$node_pid")"
wait_health "$node_port"
servers=(ours node)
if [ "$plain_peer" = 1 ]; then
  PEER_MEMORY=0 PORT=0 DATA_DIR="$data_dir" node "$here/node_peer.js" >/dev/null 2>"$work/plain.log" &
  pids+=("$!")
  plain_pid="$!"
  plain_port="$(listening_port "$plain_pid")"
  wait_health "$plain_port"
  servers+=(plain)
fi
if [ -n "$old_server" ]; then
  # The other build serves the same data folder, named in its own home's last-data-path file.
  mkdir -p "$work/home-old/.config/quillory"
  printf '%s' "$data_dir" >"$work/home-old/.config/quillory/quillory-last-data-path"
  HOME="$work/home-old" PORT=0 USER_SERVICE_URL="http://127.0.0.1:9" "$old_server" >/dev/null 2>"$work/old.log" &
  pids+=("$!")
  old_pid="$!"
  old_port="$(listening_port "$old_pid")"
  wait_health "$old_port"
  servers+=(old)
fi
port_of() { case "$1" in ours) echo "$ours_port" ;; node) echo "$node_port" ;; plain) echo "$plain_port" ;; old) echo "$old_port" ;; esac; }
pid_of() { case "$1" in ours) echo "$ours_pid" ;; node) echo "$node_pid" ;; plain) echo "$plain_pid" ;; old) echo "$old_pid" ;; esac; }
clk_tck="$(getconf CLK_TCK)"
# User and system time of a process so far, in clock ticks (fields 14 and 15 of its stat line,
# counted after the parenthesised command name).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# The save: a real change each time, over 64 chapters of the novel.
{
  echo "local ids = {"
  sed -n "2,65p" "$ids_file" | sed 's/.*/  "&",/'
  echo "}"
  cat <<EOF
local base = string.rep("天地玄黄宇宙洪荒", 125)
local n = 0
request = function()
  n = n + 1
  local id = ids[(n % #ids) + 1]
  local body = '{"title":"第' .. n .. '章","content":"' .. base .. n .. '","summary":"","status":"draft"}'
  return wrk.format("PUT", "/api/novels/$novel_id/chapters/" .. id, {["Content-Type"] = "application/json"}, body)
end
EOF
} >"$work/put.lua"

read -r -a routes <<<"${ROUTES:-novels chapter list save}"
route_path() {
  case "$1" in
    novels) echo "/api/novels" ;;
    chapter) echo "/api/novels/$novel_id/chapters/$chapter_id" ;;
    list) echo "/api/novels/$novel_id/chapters" ;;
    save) echo "/api/novels/$novel_id/chapters" ;;
  esac
}
run_wrk() {  # port route connections
  local script=()
  [ "$2" = save ] && script=(-s "$work/put.lua")
  wrk -t"$threads" -c"$3" -d"$duration" --timeout "$timeout" --latency "${script[@]}" "http://127.0.0.1:$1$(route_path "$2")"
}
rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
# p99 in milliseconds.
p99() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000; printf "%.2f", v }' <<<"$1"
}
non2xx() { awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$1"; }
requests() { awk '/ requests in / {print $1}' <<<"$1"; }
# CPU milliseconds per request from the ticks spent over a round and the requests of the round.
cpu_per_request() { awk -v t="$1" -v n="$2" -v hz="$clk_tck" 'BEGIN { printf "%.3f", (n > 0 ? t * 1000 / hz / n : 0) }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'; }

# Warm both up.
for who in "${servers[@]}"; do
  port="$(port_of "$who")"
  for route in "${routes[@]}"; do wrk -t1 -c2 -d1s $([ "$route" = save ] && echo -s "$work/put.lua") \
    "http://127.0.0.1:$port$(route_path "$route")" >/dev/null; done
done

declare -A samples
printf '%-6s %-8s %-6s %-9s %12s %10s %12s\n' conns route round server req/s p99_ms cpu_ms/req
for conns in $connections; do
  for route in "${routes[@]}"; do
    for round in $(seq 1 "$rounds"); do
      order=("${servers[@]}")
      if [ $((round % 2)) -eq 0 ]; then
        order=()
        for ((k = ${#servers[@]} - 1; k >= 0; k--)); do order+=("${servers[k]}"); done
      fi
      for who in "${order[@]}"; do
        port="$(port_of "$who")"
        pid="$(pid_of "$who")"
        before="$(cpu_ticks "$pid")"
        out="$(run_wrk "$port" "$route" "$conns")"
        after="$(cpu_ticks "$pid")"
        cpu="$(cpu_per_request "$((after - before))" "$(requests "$out")")"
        bad="$(non2xx "$out")"
        [ -n "$bad" ] && echo "  ($who $route: $bad answers not 2xx)"
        samples[$conns,$route,$who,rps]+="$(rps "$out") "
        samples[$conns,$route,$who,p99]+="$(p99 "$out") "
        samples[$conns,$route,$who,cpu]+="$cpu "
        printf '%-6s %-8s %-6s %-9s %12s %10s %12s\n' "$conns" "$route" "$round" "$who" "$(rps "$out")" "$(p99 "$out")" "$cpu"
      done
    done
  done
done

# The ratio of every round (ours over the peer measured next to it), so "in every round" can be read.
echo
echo "ours / peer per round (req/s):"
for conns in $connections; do
  for route in "${routes[@]}"; do
    read -r -a o <<<"${samples[$conns,$route,ours,rps]}"
    read -r -a n <<<"${samples[$conns,$route,node,rps]}"
    line=""
    for ((k = 0; k < ${#o[@]}; k++)); do line+="$(awk -v a="${o[k]}" -v b="${n[k]}" 'BEGIN { printf "%.2fx ", (b > 0 ? a / b : 0) }')"; done
    printf '%-6s %-8s %s\n' "$conns" "$route" "$line"
  done
done
echo
echo "CPU per request, ours / peer per round:"
for conns in $connections; do
  for route in "${routes[@]}"; do
    read -r -a o <<<"${samples[$conns,$route,ours,cpu]}"
    read -r -a n <<<"${samples[$conns,$route,node,cpu]}"
    line=""
    for ((k = 0; k < ${#o[@]}; k++)); do line+="$(awk -v a="${o[k]}" -v b="${n[k]}" 'BEGIN { printf "%.2fx ", (b > 0 ? a / b : 0) }')"; done
    printf '%-6s %-8s %s\n' "$conns" "$route" "$line"
  done
done

echo
echo "medians of $rounds rounds ($duration each, $threads wrk threads; novel of $chapters chapters):"
printf '%-6s %-8s %12s %12s %8s %12s %12s %s\n' conns route ours_req/s node_req/s ratio ours_p99 node_p99 goal
for conns in $connections; do
  for route in "${routes[@]}"; do
    o_rps="$(tr ' ' '\n' <<<"${samples[$conns,$route,ours,rps]}" | grep . | median)"
    n_rps="$(tr ' ' '\n' <<<"${samples[$conns,$route,node,rps]}" | grep . | median)"
    o_p99="$(tr ' ' '\n' <<<"${samples[$conns,$route,ours,p99]}" | grep . | median)"
    n_p99="$(tr ' ' '\n' <<<"${samples[$conns,$route,node,p99]}" | grep . | median)"
    awk -v c="$conns" -v r="$route" -v a="$o_rps" -v b="$n_rps" -v p="$o_p99" -v q="$n_p99" 'BEGIN {
      ratio = b > 0 ? a / b : 0
      met = (ratio >= 1.5 && p < q) ? "met" : "not met"
      printf "%-6s %-8s %12.1f %12.1f %7.2fx %10.2fms %10.2fms %s\n", c, r, a, b, ratio, p, q, met }'
  done
done
if [ "$plain_peer" = 1 ]; then
  echo "the plain peer (no memory of front matter), same rounds:"
  printf '%-6s %-8s %12s %8s %12s\n' conns route plain_req/s ratio plain_p99
  for conns in $connections; do
    for route in "${routes[@]}"; do
      o_rps="$(tr ' ' '\n' <<<"${samples[$conns,$route,ours,rps]}" | grep . | median)"
      l_rps="$(tr ' ' '\n' <<<"${samples[$conns,$route,plain,rps]}" | grep . | median)"
      l_p99="$(tr ' ' '\n' <<<"${samples[$conns,$route,plain,p99]}" | grep . | median)"
      awk -v c="$conns" -v r="$route" -v a="$o_rps" -v b="$l_rps" -v q="$l_p99" 'BEGIN {
        printf "%-6s %-8s %12.1f %7.2fx %10.2fms\n", c, r, b, (b > 0 ? a / b : 0), q }'
    done
  done
fi
echo "CPU milliseconds per request, medians of the same rounds:"
printf '%-6s %-8s' conns route
for who in "${servers[@]}"; do printf ' %10s' "$who"; done
printf ' %12s\n' ours/node
for conns in $connections; do
  for route in "${routes[@]}"; do
    printf '%-6s %-8s' "$conns" "$route"
    for who in "${servers[@]}"; do
      printf ' %10s' "$(tr ' ' '\n' <<<"${samples[$conns,$route,$who,cpu]}" | grep . | median)"
    done
    o_cpu="$(tr ' ' '\n' <<<"${samples[$conns,$route,ours,cpu]}" | grep . | median)"
    n_cpu="$(tr ' ' '\n' <<<"${samples[$conns,$route,node,cpu]}" | grep . | median)"
    awk -v a="$o_cpu" -v b="$n_cpu" 'BEGIN { printf " %11.2fx\n", (b > 0 ? a / b : 0) }'
  done
done
if [ -n "$old_server" ]; then
  echo "the other build ($old_server), same rounds:"
  printf '%-6s %-8s %12s %8s %12s\n' conns route old_req/s ours/old old_p99
  for conns in $connections; do
    for route in "${routes[@]}"; do
      o_rps="$(tr ' ' '\n' <<<"${samples[$conns,$route,ours,rps]}" | grep . | median)"
      l_rps="$(tr ' ' '\n' <<<"${samples[$conns,$route,old,rps]}" | grep . | median)"
      l_p99="$(tr ' ' '\n' <<<"${samples[$conns,$route,old,p99]}" | grep . | median)"
      awk -v c="$conns" -v r="$route" -v a="$o_rps" -v b="$l_rps" -v q="$l_p99" 'BEGIN {
        printf "%-6s %-8s %12.1f %7.2fx %10.2fms\n", c, r, b, (b > 0 ? a / b : 0), q }'
    done
  done
fi
echo "goal: ours >= 1.5x the peer's requests/s on every route, and a lower p99"
