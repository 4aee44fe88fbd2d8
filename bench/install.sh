#!/usr/bin/env bash
# Median time of AddDictionary and RemoveDictionary of one pack (two "aff"
# files, one bundle of 50 files) while 200 other packs are installed: through
# the bus with the build's service started on demand, then called directly in
# one process, where the time spent synchronizing preference files is
# measured, beside the link rebuild and the cache clearing on their own. No
# Dictionary app runs.
#
# Usage: bench/install.sh [BUILD_DIR]   (environment: RUNS=11)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
runs="${RUNS:-11}"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target quillmere_bench_install >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-bench-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Packs p000..p199 are installed; p200 is the one added and removed.
"$build/bench/links/quillmere_bench_links_generate" "$work" 201 >/dev/null
"$build/bench/installer/quillmere_bench_install" prepare "$work" 200 >/dev/null
"$build/bench/installer/quillmere_bench_install" bus "$work" p200 "$runs"
"$build/bench/installer/quillmere_bench_install" direct "$work" p200 "$runs"
