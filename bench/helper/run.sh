#!/usr/bin/env bash
# The helper's resource use, each mode on a private session bus and in a home
# of its own:
#   idle     memory and CPU of the idle helper over 60 s;
#   play     a play's latency beside the floor program's (first play after
#            launch and steady plays), and memory warmed up and after 1000
#            plays;
#   attacks  memory, a fresh client's wait for a play, CPU after the attack
#            and exit time under each hostile local client, beside an
#            unattacked run;
#   sigterm  exit times after SIGTERM with 16 clients playing, 50 trials;
#   soak     64 clients playing for 10 minutes against an audio host that
#            misbehaves every way it can: crashes, main-thread stalls,
#            answers, memory over time, exit after SIGTERM (see Soak.cpp).
# All bind 127.0.0.1:11080: run them in a network namespace of their own
# when other programs may use that port, e.g.
#   unshare -n sh -c 'ip link set lo up && bench/helper/run.sh'
# For attacks and sigterm with plays that fetch audio, configure the build
# folder with a loopback audio base URL, which the benchmark then serves (the
# soak needs one):
#   cmake -S . -B build-bench -DQUILLMERE_AUDIO_BASE_URL=http://127.0.0.1:11081/
# A sanitizer build (-DQUILLMERE_SANITIZE=...) runs with the tests'
# suppressions for GStreamer and GLib.
# Usage: bench/helper/run.sh [build folder] [mode [number...]...]
#   (default: idle play); numbers after a mode are its arguments, e.g.
#   bench/helper/run.sh build-bench soak 600 100   (seconds, mean gap in ms)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
shift || true
# Each mode with its numbers, as one word.
modes=()
for word in "$@"; do
  if [[ $word =~ ^[0-9]+$ && ${#modes[@]} -gt 0 ]]; then
    modes[-1]+=" $word"
  else
    modes+=("$word")
  fi
done
if [[ ${#modes[@]} -eq 0 ]]; then modes=(idle play); fi
supp="$root/tests/platform/media"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$supp/tsan.supp}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:fast_unwind_on_malloc=0}"
# The benchmarks (and the tests' helpers they use) are off in a plain build.
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON -DQUILLMERE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target helper_bench
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
for mode in "${modes[@]}"; do
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    dbus-run-session -- "$build/bench/helper/helper_bench" $mode
done
