#!/usr/bin/env bash
# Time from a call to an installer service that is not running to its reply:
# a private bus starts the build's service on demand for each call, and the
# service is stopped again after the reply. The call is RecreateSymlinks with
# an empty Packs folder, so the figure is mostly the start of the service.
# (The rebuild of 200 packs through the bus is measured by bench/links.sh.)
#
# Usage: bench/bus.sh [BUILD_DIR]   (environment: RUNS=21)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
runs="${RUNS:-21}"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target quillmere_bench_bus >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-bench-bus-XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$build/bench/bus/quillmere_bench_bus" cold "$work" "$runs" | awk '$1 == "cold_ms" { print $2 }' | sort -g | awk '
  { v[NR] = $1 }
  END {
    median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "call to a service that is not running, to its reply: median %.1f ms (min %.1f, max %.1f, %d runs)\n", median, v[1], v[NR], NR
  }'
