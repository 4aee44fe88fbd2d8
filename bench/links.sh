#!/usr/bin/env bash
# Link rebuild benchmark. Generates a synthetic Packs folder (200 packs: two
# "aff", two "dic" and one bundle of 50 files in 5 folders each) in a fresh
# HOME, then measures each way of rebuilding the links against the floor (a
# program that makes the same folders, links and marker files with direct
# system calls and nothing else):
#   - the median time of RUNS rebuilds in steady state (each rebuild finds the
#     previous one's result and replaces it; one rebuild per process, the
#     measurements taking turns), and
#   - the file-system calls of one rebuild, counted with strace -c -f (traced
#     classes %file and %desc): a run with one rebuild minus a run that only
#     starts up.
#
# Usage: bench/links.sh [BUILD_DIR]   (environment: RUNS=9, PACKS=200)
#
# Adding a measurement: define measure_<name> HOME RUNS, which does RUNS
# rebuilds of the Packs folder in HOME and prints one "run_ms <ms>" line per
# rebuild (RUNS 0: start up only), and append <name> to MEASUREMENTS. When the
# work happens in another process than the one the function starts (a service
# on the bus), also define strace_<name> HOME OUTFILE, which leaves in OUTFILE
# the strace -c summary of exactly one rebuild.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
runs="${RUNS:-9}"
packs="${PACKS:-200}"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target quillmere_bench_links_generate quillmere_bench_links_floor \
  quillmere_bench_links_direct >/dev/null
bin="$build/bench/links"
# The rebuild through the bus (bench/bus): the service started on demand by a
# private bus, called by a client signed as the main application.
cmake --build "$build" --target quillmere_bench_bus >/dev/null
busbin="$build/bench/bus/quillmere_bench_bus"

work="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-bench-links-XXXXXX")"
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home"
"$bin/quillmere_bench_links_generate" "$home" "$packs" >/dev/null

measure_floor() { "$bin/quillmere_bench_links_floor" "$1" "$2"; }
measure_direct() { "$bin/quillmere_bench_links_direct" "$1" "$2"; }
measure_bus() { "$busbin" rebuild "$1" "$2"; }
strace_bus() { "$busbin" strace "$1" "$2" 2>/dev/null; }
MEASUREMENTS=(floor direct bus)
export bin busbin

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The "total" calls of an strace -c summary.
strace_total() { awk '$NF == "total" { print $4 }' "$1"; }

# Calls of exactly one rebuild for a measurement, or "n/a" without strace.
count_calls() {
  local name="$1" out="$work/$1"
  if ! command -v strace >/dev/null; then
    echo "n/a"
    return
  fi
  if declare -F "strace_$name" >/dev/null; then
    "strace_$name" "$home" "$out.one"
    strace_total "$out.one"
    return
  fi
  export -f "measure_$name"
  # The same shell runs both, so its own calls cancel out.
  strace -f -c -e trace=%file,%desc -o "$out.zero" bash -c "measure_$name \"\$0\" 0" "$home" >/dev/null
  strace -f -c -e trace=%file,%desc -o "$out.one" bash -c "measure_$name \"\$0\" 1" "$home" >/dev/null
  echo $(($(strace_total "$out.one") - $(strace_total "$out.zero")))
}

# One rebuild first, so that every measured rebuild replaces a previous result.
measure_floor "$home" 1 >/dev/null

# The measurements take turns, one rebuild each, so that a machine busy with
# other work weighs on all of them alike.
declare -A samples
for ((run = 0; run < runs; run++)); do
  for name in "${MEASUREMENTS[@]}"; do
    samples[$name]+="$("measure_$name" "$home" 1 | awk '$1 == "run_ms" { print $2 }') "
  done
done

printf 'packs %s, runs %s (median of one-rebuild processes, taking turns)\n' "$packs" "$runs"
printf '%-10s %12s %10s %14s %10s\n' measurement median_ms x_floor fs_calls x_floor
floor_ms="" floor_calls=""
for name in "${MEASUREMENTS[@]}"; do
  ms="$(tr ' ' '\n' <<<"${samples[$name]}" | grep . | median)"
  calls="$(count_calls "$name")"
  if [[ -z "$floor_ms" ]]; then floor_ms="$ms" floor_calls="$calls"; fi
  ratio_ms="$(awk -v a="$ms" -v b="$floor_ms" 'BEGIN { printf "%.2f", a / b }')"
  ratio_calls="n/a"
  if [[ "$calls" =~ ^[0-9]+$ && "$floor_calls" =~ ^[0-9]+$ ]]; then
    ratio_calls="$(awk -v a="$calls" -v b="$floor_calls" 'BEGIN { printf "%.2f", a / b }')"
  fi
  printf '%-10s %12s %10s %14s %10s\n' "$name" "$ms" "$ratio_ms" "$calls" "$ratio_calls"
done
