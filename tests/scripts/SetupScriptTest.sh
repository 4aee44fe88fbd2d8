#!/usr/bin/env bash
# scripts/setup on a machine that lacks a package: asked for one that dpkg has
# never seen, its dry run names it among what it would install and succeeds,
# without changing the machine. Present packages are not named, and a task it
# does not know is refused.
#
# Usage: SetupScriptTest.sh SOURCE_DIR
set -uo pipefail
setup="$1/scripts/setup"
unknown=quillmere-test-package-that-does-not-exist

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

out="$("$setup" --dry-run run "$unknown" 2>&1)"
status=$?
((status == 0)) || fail "the dry run with a package dpkg never saw ended with status $status: $out"
grep -q "^scripts/setup: would install: .*\b$unknown\b" <<<"$out" || fail "the dry run did not name $unknown: $out"
# dpkg itself is always installed.
grep -q '\bdpkg\b' <<<"$out" && fail "the dry run named an installed package: $out"
out="$("$setup" --dry-run run dpkg 2>&1)"
grep -q '\bdpkg\b' <<<"$out" && fail "the dry run named an installed package: $out"

"$setup" --dry-run no-such-task >/dev/null 2>&1
status=$?
((status == 2)) || fail "an unknown task ended with status $status, not 2"

exit $((failures > 0))
