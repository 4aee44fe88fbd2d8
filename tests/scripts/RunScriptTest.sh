#!/usr/bin/env bash
# scripts/run as a user meets it in a fresh home without a session bus: run
# twice (a helper the session started from the autostart entry meanwhile),
# it leaves one session bus and one helper; `scripts/run stop` leaves none.
# With the port taken it fails with the helper's own line. `scripts/run
# uninstall` leaves nothing it installed.
#
# Usage: RunScriptTest.sh SOURCE_DIR BUILD_DIR
# BUILD_DIR is the build folder scripts/run uses (QUILLMERE_BUILD_DIR); one
# already built saves the build. As root the test runs in network and PID
# namespaces of its own (its port is its own, and nothing it starts outlives
# it); otherwise port 11080 must be free, or it is skipped (status 77).
set -euo pipefail
source_dir="$1"
build="$2"

if [[ -z ${QUILLMERE_TEST_NAMESPACE:-} && $(id -u) -eq 0 ]] && unshare --net --pid --fork --mount-proc true 2>/dev/null; then
  exec env QUILLMERE_TEST_NAMESPACE=1 unshare --net --pid --fork --mount-proc "$0" "$@"
fi
if [[ -n ${QUILLMERE_TEST_NAMESPACE:-} ]]; then
  ip link set lo up
elif (exec 3<>/dev/tcp/127.0.0.1/11080) 2>/dev/null; then
  echo "Port 11080 is taken; skipped."
  exit 77
fi

home="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-run-test-XXXXXX")"
run="$source_dir/scripts/run"
helper="$home/.local/bin/quillmere-helper"
installer="$home/.local/libexec/io.quillmere.Quillmere.Installer"
listener=""
cleanup() {
  "$run" stop >/dev/null 2>&1 || true
  if [[ -n $listener ]]; then kill "$listener" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

export HOME="$home" XDG_RUNTIME_DIR="$home/runtime" QUILLMERE_BUILD_DIR="$build"
unset DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME XDG_CACHE_HOME
mkdir -m 700 "$XDG_RUNTIME_DIR"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The processes of this test's home whose program is $1 (a path, or the name
# of a program found on PATH).
pids_of() {
  local proc exe
  for proc in /proc/[0-9]*; do
    exe="$(readlink "$proc/exe" 2>/dev/null)" || continue
    [[ $exe == "$1" || ($1 != /* && ${exe##*/} == "$1") ]] || continue
    tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "HOME=$home" && echo "${proc#/proc/}"
  done
  return 0
}
count() { pids_of "$1" | wc -l; }
# Waits (at most 10 s) until no process of the home runs program $1.
gone() {
  for _ in $(seq 100); do
    (($(count "$1") == 0)) && return 0
    sleep 0.1
  done
  return 1
}
expect_counts() { # <when> <session buses> <helpers>
  local buses helpers
  buses="$(count dbus-daemon)"
  helpers="$(count "$helper")"
  ((buses == $2)) || fail "$1: $buses session buses, expected $2"
  ((helpers == $3)) || fail "$1: $helpers helpers, expected $3"
}

# First run: a new session bus and the helper.
"$run" >"$home/first.out" 2>&1 || fail "the first run failed: $(cat "$home/first.out")"
grep -q "^The helper agent is running" "$home/first.out" || fail "the first run did not say the helper runs"
expect_counts "after the first run" 1 1
# Each file lies where it is read, and nowhere else.
installed="$(cd "$home" && find .local .config -type f ! -path '.local/state/*' | sort)"
expected="$(printf '%s\n' .config/autostart/io.quillmere.Quillmere.Helper.desktop \
  .local/bin/quillmere-helper .local/bin/quillmere-installer-client \
  .local/libexec/io.quillmere.Quillmere.Installer \
  .local/share/applications/io.quillmere.Quillmere.Helper.desktop \
  .local/share/dbus-1/services/io.quillmere.Quillmere.Installer.service \
  .local/share/systemd/user/io.quillmere.Quillmere.Installer.service | sort)"
# (Message catalogs, one per translation, aside.)
[[ "$(grep -v '^\.local/share/locale/[^/]*/LC_MESSAGES/quillmere-helper\.mo$' <<<"$installed")" == "$expected" ]] ||
  fail "the run installed other files than expected: $installed"
bus="$(pids_of dbus-daemon)"
first_helper="$(pids_of "$helper")"

# The session starts another helper from the autostart entry (it finds the
# port taken and runs on without its server).
exec_line="$(sed -n 's/^Exec=//p' "$home/.config/autostart/io.quillmere.Quillmere.Helper.desktop" | tr -d '"')"
[[ $exec_line == "$helper" ]] || fail "the autostart entry runs $exec_line"
nohup "$exec_line" >/dev/null 2>&1 </dev/null &
autostarted=$!

# Second run, from a shell that knows no bus: the same bus, one new helper;
# the installed client reaches the installer through it.
"$run" recreate-symlinks >"$home/second.out" 2>&1 || fail "the second run failed: $(cat "$home/second.out")"
grep -q "^Using the session bus started before (process $bus)" "$home/second.out" ||
  fail "the second run did not reuse the bus: $(cat "$home/second.out")"
[[ $(tail -n 1 "$home/second.out") == "{}" ]] || fail "the client's answer: $(tail -n 1 "$home/second.out")"
expect_counts "after the second run" 1 1
[[ $(pids_of dbus-daemon) == "$bus" ]] || fail "the bus is not the one of the first run"
second_helper="$(pids_of "$helper")"
for old in "$first_helper" "$autostarted"; do
  [[ $second_helper != "$old" ]] || fail "helper $old still runs"
done
(($(count "$installer") == 1)) || fail "the installer did not start on demand"

# Stop: nothing of it runs; what is installed stays, the helper's autostart
# entry too.
"$run" stop >"$home/stop.out" 2>&1 || fail "scripts/run stop failed: $(cat "$home/stop.out")"
gone dbus-daemon || fail "a session bus is left after stop"
gone "$helper" || fail "a helper is left after stop"
gone "$installer" || fail "the installer is left after stop"
[[ -f $home/.config/autostart/io.quillmere.Quillmere.Helper.desktop ]] || fail "stop removed the autostart entry"

# The port taken by someone else: the run fails with the helper's own line.
# (Bound with SO_REUSEADDR, as the helper binds, so that connections closed
# a moment ago on that port do not keep it off.)
/usr/bin/python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 11080)); s.listen(); print("ready", flush=True); time.sleep(600)' \
  >"$home/listener.out" &
listener=$!
for _ in $(seq 100); do grep -q ready "$home/listener.out" && break; sleep 0.1; done
if "$run" >"$home/taken.out" 2>&1; then
  fail "the run succeeded with the port taken"
fi
grep -q "^failed to launch audio server: Address already in use" "$home/taken.out" ||
  fail "the run did not show the helper's line: $(cat "$home/taken.out")"
kill "$listener" 2>/dev/null || true
listener=""

# Uninstall, with the helper and the bus running: nothing runs and nothing
# installed is left, nor an empty folder it made.
"$run" >"$home/third.out" 2>&1 || fail "the third run failed: $(cat "$home/third.out")"
"$run" uninstall >"$home/uninstall.out" 2>&1 || fail "scripts/run uninstall failed: $(cat "$home/uninstall.out")"
gone dbus-daemon || fail "a session bus is left after uninstall"
gone "$helper" || fail "a helper is left after uninstall"
left="$(cd "$home" && find .local .config -mindepth 1 \( -type f -o -type l -o -empty \) 2>/dev/null | sort)"
[[ -z $left ]] || fail "uninstall left: $left"

exit $((failures > 0))
