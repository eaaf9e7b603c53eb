#!/usr/bin/env bash
# Load test of GET /health on loopback: our server (every middleware on) against
# a minimal Node.js server answering the same JSON. Prints requests per second,
# latency percentiles, their ratio and our idle resident memory.
#
#   bench/load_health.sh [build-dir]      (DURATION=10s CONNECTIONS=8 THREADS=2 ROUNDS=3)
#
# The two servers are measured in turn, ROUNDS times, so that load from other
# programs on the machine falls on both alike; the ratio given is the median of
# the rounds' ratios. Installs wrk when missing; stops everything it started.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
server="$build/quillory-server"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-8}"
threads="${THREADS:-2}"
rounds="${ROUNDS:-3}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "installing wrk..."
  apt-get update -qq && apt-get install -y -qq wrk >/dev/null
fi
command -v node >/dev/null || { echo "node is required" >&2; exit 1; }
[ -x "$server" ] || { echo "build the server first: ninja -C $build quillory-server" >&2; exit 1; }

work="$(mktemp -d /tmp/quillory-bench-XXXXXX)"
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

mkdir -p "$work/home"
HOME="$work/home" PORT=0 "$server" >/dev/null 2>"$work/server.log" &
ours_pid=$!; pids+=("$ours_pid")
ours_port="$(listening_port "$ours_pid")"
wait_health "$ours_port"
sleep 1
idle_rss_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$ours_pid/status")"

PORT=0 node "$here/node_health.js" >/dev/null 2>&1 &
node_pid=$!; pids+=("$node_pid")
node_port="$(listening_port "$node_pid")"
wait_health "$node_port"

run_wrk() { wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$1/health"; }
rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
pct() { awk -v p="$2" '$1 == p {print $2}' <<<"$1"; }

# Warm both up briefly, then measure.
wrk -t1 -c2 -d1s "http://127.0.0.1:$ours_port/health" >/dev/null
wrk -t1 -c2 -d1s "http://127.0.0.1:$node_port/health" >/dev/null
ratios=()
printf '%-6s %-10s %12s %10s %10s %10s %10s\n' round server req/s p50 p75 p90 p99
for round in $(seq 1 "$rounds"); do
  ours="$(run_wrk "$ours_port")"
  node_out="$(run_wrk "$node_port")"
  ours_rps="$(rps "$ours")"; node_rps="$(rps "$node_out")"
  for name in quillory node; do
    out="$ours"; r="$ours_rps"
    [ "$name" = node ] && { out="$node_out"; r="$node_rps"; }
    printf '%-6s %-10s %12s %10s %10s %10s %10s\n' "$round" "$name" "$r" "$(pct "$out" 50%)" "$(pct "$out" 75%)" \
      "$(pct "$out" 90%)" "$(pct "$out" 99%)"
  done
  ratios+=("$(awk -v a="$ours_rps" -v b="$node_rps" 'BEGIN { printf "%.2f", a / b }')")
done
echo "ratios quillory/node by round: ${ratios[*]}"
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { printf "ratio quillory/node (median): %.2fx (goal >= 1.5x)\n", r[int((NR + 1) / 2)] }'
awk -v k="$idle_rss_kb" 'BEGIN { printf "idle RSS after start: %.1f MB (goal < 20 MB)\n", k / 1024 }'
echo "connections=$connections threads=$threads duration=$duration rounds=$rounds"
