#!/usr/bin/env bash
# Prints the helper's idle memory and CPU over 60 s, then its memory after
# 1000 plays against after the first, each on a private session bus and in a
# home of its own. Usage: bench/helper/run.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
# The benchmarks (and the tests' helpers they use) are off in a plain build.
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON -DQUILLMERE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target helper_bench
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
for mode in idle plays; do
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    dbus-run-session -- "$build/bench/helper/helper_bench" "$mode"
done
