#!/usr/bin/env bash
# The helper's audio server beside nginx (Debian's nginx-light, one worker,
# answering "OK") and beside the server library alone, in the same run, on
# loopback ports of their own. The helper's server is bench/helper/
# audio_server_bench on 127.0.0.1:11080 (its port; nothing else may listen
# there meanwhile): the program's routes and hops to its GLib main loop, with
# a player that plays nothing (an empty audio base URL). The library alone is
# quillmere_httpserver_bench_server: the same routes answered at once, with
# no thread to hop to (the floor under the helper's figures).
#
#   http         requests/s and p99 latency with wrk (64 keep-alive
#                connections) of nginx's "OK", the library's 404 and play
#                route, and the helper's play route, with the allocator's
#                arena cap the helper program sets and without it; beside
#                each, CPU time and context switches per request of the
#                answering process (from /proc, all its threads);
#   ws           text messages/s over 1 and over 16 WebSocket connections,
#                the helper's and the library's, with CPU time and context
#                switches per message;
#   allocations  heap allocations per request and per message (a counter
#                preloaded into the servers);
#   memory       resident memory of the library with 1000 idle keep-alive
#                connections, beyond its memory at rest.
# Medians of RUNS rounds (default 5) [lowest to highest]; http rounds last
# SECONDS_PER_RUN seconds (default 5) per server, and the servers take turns
# in every round, so that the machine's load weighs on all alike. PARTS picks
# among the parts above (default: all).
# Usage: bench/httpserver/run.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${RUNS:-5}"
seconds="${SECONDS_PER_RUN:-5}"
parts=" ${PARTS:-http ws allocations memory} "
chosen() { [[ $parts == *" $1 "* ]]; }
# The benchmarks (and the tests' helpers they use) are off in a plain build.
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON -DQUILLMERE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target quillmere_httpserver_bench_server quillmere_httpserver_bench_client \
  quillmere_bench_allocation_count audio_server_bench >/dev/null
helper_bin="$build/bench/helper/audio_server_bench"
server_bin="$build/bench/httpserver/quillmere_httpserver_bench_server"
client_bin="$build/bench/httpserver/quillmere_httpserver_bench_client"
counter_lib="$build/bench/httpserver/quillmere_bench_allocation_count.so"
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.01; done; echo "nothing listens on $1" >&2; exit 1; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# CPU time of a process, all its threads, in clock ticks; and its context
# switches, voluntary or not, summed over its threads.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches:/ { n += $2 } END { print n }'; }
ticks_per_second="$(getconf CLK_TCK)"
# "median [lowest to highest]" of the numbers in a file, in printf's format.
stats() {
  sort -g "$1" | awk -v f="$2" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf(f " [" f " to " f "]", m, v[1], v[NR]) }'
}
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The helper's server, alone on its port: started for a measurement and
# stopped after it, so that each measurement meets it as the program runs.
helper_pid=""
start_helper() {
  for _ in $(seq 1 600); do
    ss -Hltn 'sport = :11080' | grep -q . || break
    sleep 0.1
  done
  : >"$work/helper.log"
  env ${PRELOAD:+LD_PRELOAD="$PRELOAD"} "$helper_bin" "$@" >"$work/helper.log" 2>"$work/helper.err" &
  helper_pid=$!
  pids+=("$helper_pid")
  for _ in $(seq 1 500); do grep -q -e ready -e failed "$work/helper.log" && break; sleep 0.01; done
  if ! grep -q ready "$work/helper.log"; then
    echo "the audio server did not start: $(cat "$work/helper.log" "$work/helper.err")" >&2
    exit 1
  fi
}
stop_helper() {
  kill "$helper_pid"
  wait "$helper_pid" || true
}

# nginx: one worker, its own prefix and configuration.
nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "OK"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_master=$!
pids+=("$nginx_master")
server_port="$(free_port)"
"$server_bin" "$server_port" >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_port "$nginx_port"
wait_port "$server_port"
nginx_worker="$(cat /proc/"$nginx_master"/task/*/children | awk '{ print $1 }')"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- http ----
# wrk prints "N requests in", "Requests/sec: N" and, with --latency,
# "99% T" with a unit.
wrk_round() {
  local name="$1" url="$2" pid="$3"
  local cpu0 sw0
  cpu0="$(cpu_ticks "$pid")"
  sw0="$(switches "$pid")"
  wrk -t2 -c64 -d"${seconds}s" --latency "$url" >"$work/$name.out"
  local cpu1 sw1 requests
  cpu1="$(cpu_ticks "$pid")"
  sw1="$(switches "$pid")"
  requests="$(awk '/requests in/ { print $1 }' "$work/$name.out")"
  awk '/^Requests\/sec:/ { print $2 }' "$work/$name.out" >>"$work/$name.rps"
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' \
    "$work/$name.out" >>"$work/$name.p99"
  echo "($cpu1 - $cpu0) * 1000000 / $ticks_per_second / $requests" | bc -l >>"$work/$name.cpu"
  echo "($sw1 - $sw0) / $requests" | bc -l >>"$work/$name.switches"
}
if chosen http; then
  names=(nginx notfound playinline helper helpernocap)
  for name in "${names[@]}"; do : >"$work/$name.rps"; : >"$work/$name.p99"; : >"$work/$name.cpu"; : >"$work/$name.switches"; done
  wrk -t2 -c64 -d1s "http://127.0.0.1:$nginx_port/" >/dev/null  # warm-up
  wrk -t2 -c64 -d1s "http://127.0.0.1:$server_port/nothing" >/dev/null
  for _ in $(seq 1 "$runs"); do
    wrk_round nginx "http://127.0.0.1:$nginx_port/" "$nginx_worker"
    wrk_round notfound "http://127.0.0.1:$server_port/nothing" "$server_pid"
    wrk_round playinline "http://127.0.0.1:$server_port/audio/play/abcdef" "$server_pid"
    start_helper
    wrk -t2 -c64 -d1s "http://127.0.0.1:11080/audio/play/abcdef" >/dev/null
    wrk_round helper "http://127.0.0.1:11080/audio/play/abcdef" "$helper_pid"
    stop_helper
    start_helper --no-arena-cap
    wrk -t2 -c64 -d1s "http://127.0.0.1:11080/audio/play/abcdef" >/dev/null
    wrk_round helpernocap "http://127.0.0.1:11080/audio/play/abcdef" "$helper_pid"
    stop_helper
  done
  nginx_rps="$(median "$work/nginx.rps")"
  ratios() { awk -v n="$nginx_rps" '{ print $1 / n }' "$work/$1.rps" >"$work/$1.ratio"; }
  echo
  echo "HTTP, wrk -t2 -c64, $runs rounds of ${seconds} s: median [lowest to highest round]"
  report() {
    local name="$1" label="$2"
    ratios "$name"
    printf '%-36s %s req/s  %s of nginx  p99 %s ms  | %s us CPU, %s switches per request\n' "$label" \
      "$(stats "$work/$name.rps" '%.0f')" "$(stats "$work/$name.ratio" '%.2f')" "$(stats "$work/$name.p99" '%.2f')" \
      "$(stats "$work/$name.cpu" '%.1f')" "$(stats "$work/$name.switches" '%.2f')"
  }
  printf '%-36s %s req/s  p99 %s ms  | %s us CPU, %s switches per request\n' "nginx \"OK\" (1 worker)" \
    "$(stats "$work/nginx.rps" '%.0f')" "$(stats "$work/nginx.p99" '%.2f')" "$(stats "$work/nginx.cpu" '%.1f')" \
    "$(stats "$work/nginx.switches" '%.2f')"
  report notfound "library: 404"
  report playinline "library: play route, answered at once"
  report helper "helper: play route (goal >= 0.5, p99 < 3)"
  report helpernocap "helper: play route, no arena cap"
fi

# ---- ws ----
# 256 000 messages per run; the helper acknowledges plays through a pipe.
ws_round() {
  local name="$1" pid="$2"
  shift 2
  local cpu0 sw0
  cpu0="$(cpu_ticks "$pid")"
  sw0="$(switches "$pid")"
  "$client_bin" ws "$@" >>"$work/$name.rate"
  local cpu1 sw1
  cpu1="$(cpu_ticks "$pid")"
  sw1="$(switches "$pid")"
  # (The client's arguments: port, messages, connections, pipe.)
  echo "($cpu1 - $cpu0) * 1000000 / $ticks_per_second / $2" | bc -l >>"$work/$name.cpu"
  echo "($sw1 - $sw0) / $2" | bc -l >>"$work/$name.switches"
}
if chosen ws; then
  mkfifo "$work/acks"
  start_helper "$work/acks"
  names=(ws1 ws16 helperws1 helperws16)
  for name in "${names[@]}"; do : >"$work/$name.rate"; : >"$work/$name.cpu"; : >"$work/$name.switches"; done
  for _ in $(seq 1 "$runs"); do
    ws_round ws1 "$server_pid" "$server_port" 256000 1
    ws_round ws16 "$server_pid" "$server_port" 256000 16
    ws_round helperws1 "$helper_pid" 11080 256000 1 "$work/acks"
    ws_round helperws16 "$helper_pid" 11080 256000 16 "$work/acks"
  done
  stop_helper
  echo
  echo "WebSocket text messages, 256 000 per round, $runs rounds: median [lowest to highest round]"
  report_ws() {
    printf '%-36s %s messages/s  | %s us CPU, %s switches per message\n' "$2" "$(stats "$work/$1.rate" '%.0f')" \
      "$(stats "$work/$1.cpu" '%.2f')" "$(stats "$work/$1.switches" '%.3f')"
  }
  report_ws ws1 "library: 1 connection"
  report_ws ws16 "library: 16 connections"
  report_ws helperws1 "helper: 1 connection (goal >= 300k)"
  report_ws helperws16 "helper: 16 connections (goal >= 1M)"
fi

# ---- allocations ----
# The counter reports on SIGUSR2 (to the process's standard error).
allocations_now() {
  kill -USR2 "$1"
  sleep 0.2
  awk '/^allocations / { n = $2 } END { print n }' "$2"
}
allocations_per_request() {
  local pid="$1" log="$2" url="$3"
  wrk -t2 -c64 -d1s "$url" >/dev/null
  local before after requests
  before="$(allocations_now "$pid" "$log")"
  requests="$(wrk -t2 -c64 -d2s "$url" | awk '/requests in/ { print $1 }')"
  after="$(allocations_now "$pid" "$log")"
  echo "($after - $before) / $requests" | bc -l
}
if chosen allocations; then
  counted_port="$(free_port)"
  LD_PRELOAD="$counter_lib" "$server_bin" "$counted_port" >/dev/null 2>"$work/counted.err" &
  counted_pid=$!
  pids+=("$counted_pid")
  wait_port "$counted_port"
  library404="$(allocations_per_request "$counted_pid" "$work/counted.err" "http://127.0.0.1:$counted_port/nothing")"
  libraryplay="$(allocations_per_request "$counted_pid" "$work/counted.err" "http://127.0.0.1:$counted_port/audio/play/abcdef")"
  kill "$counted_pid"
  PRELOAD="$counter_lib" start_helper
  helperplay="$(allocations_per_request "$helper_pid" "$work/helper.err" "http://127.0.0.1:11080/audio/play/abcdef")"
  stop_helper
  [[ -p $work/acks ]] || mkfifo "$work/acks"
  PRELOAD="$counter_lib" start_helper "$work/acks"
  "$client_bin" ws 11080 64000 1 "$work/acks" >/dev/null
  before="$(allocations_now "$helper_pid" "$work/helper.err")"
  "$client_bin" ws 11080 256000 1 "$work/acks" >/dev/null
  after="$(allocations_now "$helper_pid" "$work/helper.err")"
  stop_helper
  echo
  printf 'heap allocations per request: library 404 %.1f, library play route %.1f, helper play route %.1f; ' \
    "$library404" "$libraryplay" "$helperplay"
  printf 'per WebSocket message (helper, 1 connection) %.2f\n' "$(echo "($after - $before) / 256000" | bc -l)"
fi

# ---- memory ----
if chosen memory; then
  mem_port="$(free_port)"
  "$server_bin" "$mem_port" >"$work/mem.log" 2>&1 &
  mem_pid=$!
  pids+=("$mem_pid")
  wait_port "$mem_port"
  sleep 0.5
  rest="$(rss_kb "$mem_pid")"
  mkfifo "$work/hold"
  "$client_bin" idle "$mem_port" 1000 <"$work/hold" >"$work/idle.out" &
  idle_pid=$!
  exec 4>"$work/hold"
  for _ in $(seq 1 1000); do grep -q open "$work/idle.out" 2>/dev/null && break; sleep 0.01; done
  sleep 0.5
  busy="$(rss_kb "$mem_pid")"
  exec 4>&-
  wait "$idle_pid" || true
  echo
  printf '%-36s %.1f MB at rest, %.1f MB with 1000 idle (+%.1f MB)\n' "library: resident memory" \
    "$(echo "$rest / 1024" | bc -l)" "$(echo "$busy / 1024" | bc -l)" "$(echo "($busy - $rest) / 1024" | bc -l)"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
