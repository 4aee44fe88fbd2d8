#!/usr/bin/env bash
# Prints the helper's idle memory and CPU over 60 s, then the figures of a
# play (latency beside the floor program's, memory warmed up and after 1000
# plays), on a private session bus and in a home of its own. Binds
# 127.0.0.1:11080: run it in a network namespace of its own when other
# programs may use that port, e.g.
#   unshare -n sh -c 'ip link set lo up && bench/helper/run.sh'
# Usage: bench/helper/run.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
# The benchmarks (and the tests' helpers they use) are off in a plain build.
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON -DQUILLMERE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target helper_bench
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
for mode in idle play; do
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    dbus-run-session -- "$build/bench/helper/helper_bench" "$mode"
done
