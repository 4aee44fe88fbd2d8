#!/usr/bin/env bash
# Time from a call to an installer service that is not running to its reply:
# a private bus starts the build's service on demand for each call, and the
# service is stopped again after the reply. The call is RecreateSymlinks with
# an empty Packs folder, so the figure is mostly the start of the service.
# Beside it, the floor: starting and ending /bin/true, and a program that only
# links and initializes GIO, each with the cold call's ratio to it.
# (The rebuild of 200 packs through the bus is measured by bench/links.sh.)
#
# Usage: bench/bus.sh [BUILD_DIR]   (environment: RUNS=21)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
runs="${RUNS:-21}"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target quillmere_bench_bus quillmere_bench_spawn quillmere_bench_minimal_gio >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-bench-bus-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Median, min, max and count of the figures named $1 in the input.
summary() {
  awk -v name="$1" '$1 == name { print $2 }' | sort -g | awk '
    { v[NR] = $1 }
    END {
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.1f %.1f %.1f %d\n", median, v[1], v[NR], NR
    }'
}

read -r cold cold_min cold_max cold_n < <("$build/bench/bus/quillmere_bench_bus" cold "$work" "$runs" | summary cold_ms)
read -r true_ms true_min true_max true_n < <("$build/bench/floor/quillmere_bench_spawn" "$runs" /bin/true | summary spawn_ms)
read -r gio_ms gio_min gio_max gio_n < <("$build/bench/floor/quillmere_bench_spawn" "$runs" \
  "$build/bench/floor/quillmere_bench_minimal_gio" | summary spawn_ms)

printf "call to a service that is not running, to its reply: median %.1f ms (min %.1f, max %.1f, %d runs)\n" \
  "$cold" "$cold_min" "$cold_max" "$cold_n"
printf "floor, fork+exec of /bin/true: median %.1f ms (min %.1f, max %.1f); cold call = %.1fx\n" \
  "$true_ms" "$true_min" "$true_max" "$(awk -v a="$cold" -v b="$true_ms" 'BEGIN { print a / b }')"
printf "floor, fork+exec of a minimal GIO program: median %.1f ms (min %.1f, max %.1f); cold call = %.1fx\n" \
  "$gio_ms" "$gio_min" "$gio_max" "$(awk -v a="$cold" -v b="$gio_ms" 'BEGIN { print a / b }')"
