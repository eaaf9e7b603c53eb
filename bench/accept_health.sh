#!/usr/bin/env bash
# GET /health with wrk on each server given, in alternating rounds (one, another, one, ...), with
# keep-alive connections and with a new connection per request ("Connection: close"), so that every
# request pays for its accept and the check of who is at the other end. Each server runs over a
# throw-away home for the whole run. Prints requests per second per round, then the medians.
#
#   bench/accept_health.sh build/quillory-server <other build>/quillory-server
#   (DURATION=5s CONNECTIONS=32 THREADS=2 ROUNDS=5)
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 <quillory-server> [<another quillory-server> ...]" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is required (apt-get install wrk)" >&2; exit 1; }
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
rounds="${ROUNDS:-5}"

work="$(mktemp -d /tmp/quillory-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

here="$(cd "$(dirname "$0")" && pwd)"
# The port a process started with PORT=0 listens on (the system's free port, bound by the process
# itself, so that no other program can take it first).
listening_port() { "$here/listening_port" "$1"; }
ports=()
for i in $(seq 1 $#); do
  srv="${!i}"
  mkdir -p "$work/home$i"
  HOME="$work/home$i" PORT=0 "$srv" >/dev/null 2>"$work/server$i.log" &
  pids+=("$!")
  port="$(listening_port "$!")"
  ports+=("$port")
  for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done
  wrk -t1 -c2 -d1s "http://127.0.0.1:$port/health" >/dev/null
done

rps() { wrk -t"$threads" -c"$connections" -d"$duration" "$@" | awk '/^Requests\/sec:/ {print $2}'; }
printf '%-6s %-50s %14s %14s\n' round server keep-alive new-conn
for round in $(seq 1 "$rounds"); do
  for i in $(seq 1 $#); do
    url="http://127.0.0.1:${ports[$((i - 1))]}/health"
    ka="$(rps "$url")"
    nc="$(rps -H 'Connection: close' "$url")"
    printf '%-6s %-50s %14s %14s\n' "$round" "${!i}" "$ka" "$nc"
    echo "$i $ka $nc" >>"$work/figures"
  done
done
for i in $(seq 1 $#); do
  med() { awk -v i="$i" -v c="$1" '$1 == i {print $c}' "$work/figures" | sort -n | awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)] }'; }
  printf 'median %-50s %14s %14s\n' "${!i}" "$(med 2)" "$(med 3)"
done
echo "connections=$connections threads=$threads duration=$duration rounds=$rounds"
