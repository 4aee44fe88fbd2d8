#!/usr/bin/env bash
# A translation listed in LINGUAS is compiled and installed where gettext
# looks for the helper's catalog, and the template target extracts the keys
# of the helper's localized texts.
#
# Usage: MessageCatalogsTest.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work/po"
printf '# languages\nde\n' >"$work/po/LINGUAS"
cat >"$work/po/de.po" <<'PO'
msgid ""
msgstr ""
"Language: de\n"
"MIME-Version: 1.0\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Content-Transfer-Encoding: 8bit\n"

msgid "Update"
msgstr "Aktualisieren"
PO

cmake -S "$source_dir/tests/packaging/catalogs" -B "$work/build" -G Ninja -DQUILLMERE_SOURCE_DIR="$source_dir" \
  -DPO_DIR="$work/po" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LOCALEDIR=share/locale-test
cmake --build "$work/build"
DESTDIR="$work/dest" cmake --install "$work/build"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
catalog=/usr/share/locale-test/de/LC_MESSAGES/quillmere-helper.mo
if [[ -f $work/dest$catalog ]]; then
  msgunfmt "$work/dest$catalog" | grep -qx 'msgstr "Aktualisieren"' || fail "the catalog lacks the translation"
  grep -qx "$catalog" "$work/build/install_manifest.txt" || fail "the catalog is not in the manifest"
else
  fail "no catalog at $catalog"
fi

cmake --build "$work/build" --target quillmere-helper-pot
for key in "Quillmere Updates Available" "Update to the latest version of your installed dictionaries." "Update"; do
  grep -qxF "msgid \"$key\"" "$work/po/quillmere-helper.pot" || fail "the template lacks \"$key\""
done
exit $((failures > 0))
