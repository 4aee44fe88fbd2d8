#!/usr/bin/env bash
# The HTTP server library against nginx (Debian's nginx-light, one worker,
# answering "OK"), in the same run, on loopback ports of its own:
#   - requests/s and p99 latency with wrk (64 keep-alive connections) of a 404
#     and of the play route with a player that plays nothing (its hops to a
#     background pool and a "main" thread included), against nginx's "OK";
#   - text messages/s on one WebSocket connection, with those hops and without;
#   - resident memory of the server with 1000 idle keep-alive connections,
#     beyond its memory at rest;
#   - the helper's own audio server (bench/helper/audio_server_bench on
#     127.0.0.1:11080, its port; nothing else may listen there meanwhile):
#     the play route and WebSocket text messages/s, with a player that plays
#     nothing, each play hopping to the GLib main loop and back.
# Medians of RUNS runs (default 5) of SECONDS seconds (default 5). TARGETS
# picks among nginx notfound play playdirect helper (default: all; nginx
# always runs); the memory figure comes with notfound.
# Usage: bench/httpserver/run.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${RUNS:-5}"
seconds="${SECONDS_PER_RUN:-5}"
selected=" nginx ${TARGETS:-notfound play playdirect helper} "
chosen() { [[ $selected == *" $1 "* ]]; }
# The benchmarks (and the tests' helpers they use) are off in a plain build.
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON -DQUILLMERE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target quillmere_httpserver_bench_server quillmere_httpserver_bench_client >/dev/null
if chosen helper; then cmake --build "$build" --target audio_server_bench >/dev/null; fi
helper_bin="$build/bench/helper/audio_server_bench"
server_bin="$build/bench/httpserver/quillmere_httpserver_bench_server"
client_bin="$build/bench/httpserver/quillmere_httpserver_bench_client"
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
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wait_port() { for _ in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.01; done; echo "nothing listens on $1" >&2; exit 1; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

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
pids+=($!)

server_port="$(free_port)"
"$server_bin" "$server_port" >"$work/server.log" 2>&1 &
pids+=($!)
direct_port="$(free_port)"
"$server_bin" "$direct_port" direct >"$work/direct.log" 2>&1 &
pids+=($!)
if chosen helper; then
  # Its port is fixed: wait for it to be free, then for the server's own
  # "ready", so that no other listener on 11080 is measured.
  for _ in $(seq 1 600); do
    ss -Hltn 'sport = :11080' | grep -q . || break
    sleep 0.1
  done
  mkfifo "$work/acks"
  "$helper_bin" "$work/acks" >"$work/helper.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 500); do grep -q -e ready -e failed "$work/helper.log" && break; sleep 0.01; done
  if ! grep -q ready "$work/helper.log"; then
    echo "the audio server did not start: $(cat "$work/helper.log")" >&2
    exit 1
  fi
fi
wait_port "$nginx_port"
wait_port "$server_port"
wait_port "$direct_port"

# wrk prints "Requests/sec: N" and, with --latency, "99% T" with a unit.
# The four targets take turns in every run, so that each run's machine load
# weighs on all of them alike.
all_targets=(nginx "http://127.0.0.1:$nginx_port/"
             notfound "http://127.0.0.1:$server_port/nothing"
             play "http://127.0.0.1:$server_port/audio/play/abcdef"
             playdirect "http://127.0.0.1:$direct_port/audio/play/abcdef"
             helper "http://127.0.0.1:11080/audio/play/abcdef")
targets=()
for ((i = 0; i < ${#all_targets[@]}; i += 2)); do
  if chosen "${all_targets[i]}"; then targets+=("${all_targets[i]}" "${all_targets[i + 1]}"); fi
done
one_run() {
  local name="$1" url="$2"
  wrk -t2 -c64 -d"${seconds}s" --latency "$url" >"$work/$name.out"
  awk '/^Requests\/sec:/ { print $2 }' "$work/$name.out" >>"$work/$name.rps"
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' \
    "$work/$name.out" >>"$work/$name.p99"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  : >"$work/${targets[i]}.rps"
  : >"$work/${targets[i]}.p99"
  wrk -t2 -c64 -d1s "${targets[i + 1]}" >/dev/null  # warm-up
done
for _ in $(seq 1 "$runs"); do
  for ((i = 0; i < ${#targets[@]}; i += 2)); do one_run "${targets[i]}" "${targets[i + 1]}"; done
done

nginx_rps="$(median <"$work/nginx.rps")"
report() {
  local name="$1" label="$2"
  local rps p99
  rps="$(median <"$work/$name.rps")"
  p99="$(median <"$work/$name.p99")"
  printf '%-44s %10.0f req/s  (%.2fx nginx)  p99 %.2f ms\n' "$label" "$rps" "$(echo "$rps / $nginx_rps" | bc -l)" "$p99"
}
printf '%-44s %10.0f req/s  p99 %.2f ms\n' "nginx \"OK\" (1 worker)" "$nginx_rps" "$(median <"$work/nginx.p99")"
chosen notfound && report notfound "404"
chosen play && report play "play route, hops to pool and main thread"
chosen playdirect && report playdirect "play route, player inline (no hops)"
chosen helper && report helper "helper's audio server, play route"

# WebSocket: 256 000 messages per run.
for mode in hops direct helper; do
  case $mode in
    hops) chosen play || continue; ws=(ws "$server_port" 256000) ;;
    direct) chosen playdirect || continue; ws=(ws "$direct_port" 256000) ;;
    helper) chosen helper || continue; ws=(ws 11080 256000 "$work/acks") ;;
  esac
  : >"$work/ws-$mode"
  for _ in $(seq 1 "$runs"); do "$client_bin" "${ws[@]}" >>"$work/ws-$mode"; done
  printf '%-44s %10.0f messages/s\n' "WebSocket text messages ($mode)" "$(median <"$work/ws-$mode")"
done
if ! chosen notfound; then
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# Memory: a fresh server at rest, then with 1000 idle keep-alive connections.
mem_port="$(free_port)"
"$server_bin" "$mem_port" >"$work/mem.log" 2>&1 &
mem_pid=$!
pids+=($mem_pid)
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
printf '%-44s %10.1f MB at rest, %.1f MB with 1000 idle (+%.1f MB)\n' "resident memory" \
  "$(echo "$rest / 1024" | bc -l)" "$(echo "$busy / 1024" | bc -l)" "$(echo "($busy - $rest) / 1024" | bc -l)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
