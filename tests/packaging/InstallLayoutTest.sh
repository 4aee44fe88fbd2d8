#!/usr/bin/env bash
# Builds the programs as Debian's CMake helper (dh_auto_configure) configures
# a package, with Debian's compiler flags (hardening on) and warnings as
# errors, and an absolute libexec folder as packages often give; installs them
# into a DESTDIR and checks the tree a package would ship. It also checks that
# such a configure, left to its defaults, has the tests and the `test` target
# that dh_auto_test runs.
#
# Usage: InstallLayoutTest.sh SOURCE_DIR BUILD_DIR
# Environment: CC, CXX and QUILLMERE_COMPILER_LAUNCHER, when set, are passed on.
set -euo pipefail
source_dir="$1"
build="$2"
dest="$build/destdir"
libexec=/usr/libexec/quillmere
multiarch="$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"

launcher=()
if [[ -n ${QUILLMERE_COMPILER_LAUNCHER:-} ]]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$QUILLMERE_COMPILER_LAUNCHER"
    -DCMAKE_CXX_COMPILER_LAUNCHER="$QUILLMERE_COMPILER_LAUNCHER")
fi
# Debian's flags, as dh exports them; CMake reads CPPFLAGS from nowhere, so
# debhelper adds them to the compilers' flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
# What dh_auto_configure passes (debhelper 13), with Ninja for speed. --fresh:
# the folder may hold a configuration of scripts/run's test, and the flags
# above are read only by a first configure.
configure() {
  cmake --fresh -S "$source_dir" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_VERBOSE_MAKEFILE=ON -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_INSTALL_SYSCONFDIR=/etc -DCMAKE_INSTALL_LOCALSTATEDIR=/var -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
    -DFETCHCONTENT_FULLY_DISCONNECTED=ON -DCMAKE_INSTALL_RUNSTATEDIR=/run -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DCMAKE_INSTALL_LIBEXECDIR="$libexec" "$@" >/dev/null
}
# Left to its defaults, the build has its tests, and dh_auto_test's target.
configure
grep -qx 'BUILD_TESTING:BOOL=ON' "$build/CMakeCache.txt" || { echo "FAIL: BUILD_TESTING is not on by default" >&2; exit 1; }
ninja -C "$build" -t targets | grep '^test:' >/dev/null || { echo "FAIL: no test target for dh_auto_test" >&2; exit 1; }
# The package's own build is a nocheck one (the other tests build the tests),
# with every warning an error.
configure -DBUILD_TESTING=OFF -DQUILLMERE_WERROR=ON
cmake --build "$build"
rm -rf "$dest"
DESTDIR="$dest" cmake --install "$build"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# The value of key $2 in file $1, without the quotes around it.
value() { sed -n "s/^$2=//p" "$1" | tr -d '"'; }

# Every installed file is in the manifest, and every manifest entry installed.
manifest="$build/install_manifest.txt"
diff <(cd "$dest" && find . ! -type d | sed 's/^\.//' | sort) <(sort "$manifest") >&2 ||
  fail "install_manifest.txt and the installed files differ (< installed only, > manifest only)"

# The helper starts at login from the system's autostart folder, and its
# desktop file gives it its name.
autostart="$dest/etc/xdg/autostart/io.quillmere.Quillmere.Helper.desktop"
desktop="$dest/usr/share/applications/io.quillmere.Quillmere.Helper.desktop"
for file in "$autostart" "$desktop"; do
  if [[ ! -f $file ]]; then
    fail "missing ${file#"$dest"}"
    continue
  fi
  [[ $(value "$file" Exec) == /usr/bin/quillmere-helper ]] || fail "${file#"$dest"}: Exec=$(value "$file" Exec)"
  report="$(desktop-file-validate "$file" 2>&1)" || fail "desktop-file-validate ${file#"$dest"}: $report"
  [[ -z $report ]] || fail "desktop-file-validate ${file#"$dest"} is not clean: $report"
done
[[ ! -e $dest/usr/etc ]] || fail "something was installed under /usr/etc"

# The installer: the activation file names the installed program and the
# systemd unit that runs it.
activation="$dest/usr/share/dbus-1/services/io.quillmere.Quillmere.Installer.service"
unit="$dest/usr/lib/systemd/user/io.quillmere.Quillmere.Installer.service"
program="$libexec/io.quillmere.Quillmere.Installer"
if [[ -f $activation ]]; then
  [[ $(value "$activation" Name) == io.quillmere.Quillmere.Installer ]] || fail "activation file: Name"
  [[ $(value "$activation" Exec) == "$program" ]] || fail "activation file: Exec=$(value "$activation" Exec)"
  [[ -x $dest$(value "$activation" Exec) ]] || fail "activation file: Exec names no installed program"
  [[ $(value "$activation" SystemdService) == io.quillmere.Quillmere.Installer.service ]] ||
    fail "activation file: SystemdService=$(value "$activation" SystemdService)"
else
  fail "missing ${activation#"$dest"}"
fi
if [[ -f $unit ]]; then
  [[ $(value "$unit" Type) == dbus ]] || fail "systemd unit: Type=$(value "$unit" Type)"
  [[ $(value "$unit" BusName) == io.quillmere.Quillmere.Installer ]] || fail "systemd unit: BusName"
  [[ $(value "$unit" ExecStart) == "$program" ]] || fail "systemd unit: ExecStart=$(value "$unit" ExecStart)"
else
  fail "missing ${unit#"$dest"} (the unit SystemdService= names)"
fi

# The test client passes the installer's caller check: not in a package.
[[ ! -e $dest/usr/bin/quillmere-installer-client ]] || fail "the test client was installed"

if ((failures)); then
  echo "Installed tree:" >&2
  (cd "$dest" && find . ! -type d | sort) >&2
  exit 1
fi
echo "The installed tree is as a package ships it."
