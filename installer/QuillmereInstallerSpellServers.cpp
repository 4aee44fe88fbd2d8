// A pack's resources, its spell-server entries, and the two spell-server
// lists of the global preferences ("NSSpellServers", "NSPreferredSpellServers").
//
// A spelling dictionary whose file name is not valid UTF-8 (a legal Linux
// name) is linked like any other but never entered in a list: a list holds
// Unicode texts only, and a changed name would neither name the file nor be
// found again when the pack is removed.
//
// Other programs may store anything in these lists. An element that is not a
// list whose first item is a text has no language: both walks step over it,
// and it stays where it is.
//
// A list is read, changed and written back in three steps. The service runs
// the operations of all its connections one at a time on one serial worker,
// so no other operation of the service changes the list in between; the
// change reaches the file when the global domain is synchronized, merged into
// whatever other programs stored there meanwhile.
#include <algorithm>

#include "installer/InstallerPaths.h"
#include "installer/QuillmereInstaller.h"

namespace quillmere::installer {
namespace {

constexpr const char* kSpellFileExtension = "aff";
constexpr const char* kOwnVendor = "Open";
constexpr const char* kSystemVendor = "Apple";

// The language of a list element: item 0 of a list whose item 0 is a text.
const std::string* languageOf(const preferences::Value& element) {
  const auto* list = std::get_if<preferences::Array>(&element);
  if (list == nullptr || list->empty()) return nullptr;
  return std::get_if<std::string>(&list->front());
}

preferences::Value valueOf(const SpellServerEntry& entry) {
  preferences::Array texts;
  for (const std::string& text : entry) texts.emplace_back(text);
  return texts;
}

}  // namespace

std::vector<files::ListedItem> QuillmereInstaller::enumeratePackResources(const std::string& packName) {
  auto library = files::libraryDirectory();
  const auto* folder = std::get_if<Url>(&library);
  // Without a Library folder there is no pack to list.
  if (folder == nullptr) return {};
  const Url resources =
      folder->appendingPathComponent(kPacksFolder).appendingPathComponent(packName + ".langpack/Contents/Resources");
  return files::enumerateTopLevel(resources, files::Hidden::Skip);
}

std::vector<SpellServerEntry> QuillmereInstaller::findSpellServers(const std::string& packName) {
  std::vector<SpellServerEntry> entries;
  for (const files::ListedItem& item : enumeratePackResources(packName)) {
    if (item.url.pathExtension() != kSpellFileExtension) continue;
    std::string language = stringByDeletingPathExtension(item.url.lastPathComponent());
    // A file name that is not Unicode cannot be stored in a list as it is:
    // the file is linked all the same, but has no entry.
    if (!preferences::isStoredExactly(language)) continue;
    entries.push_back({std::move(language), kOwnVendor});
  }
  if (entries.empty()) {
    std::string language = packName;
    std::replace(language.begin(), language.end(), '-', '_');
    entries.push_back({language, kSystemVendor});
  }
  return entries;
}

std::optional<preferences::Value> QuillmereInstaller::readGlobalPref(const std::string& key, preferences::Kind kind) {
  std::optional<preferences::Value> value = env_.preferenceStore.copyValue(key, preferences::Domain::global());
  if (!value || value->kind() != kind) return std::nullopt;
  return value;
}

void QuillmereInstaller::writeGlobalPref(const std::string& key, const preferences::Value& value) {
  env_.preferenceStore.setValue(key, value, preferences::Domain::global());
}

void QuillmereInstaller::syncGlobalPrefs() { (void)env_.preferenceStore.synchronize(preferences::Domain::global()); }

void QuillmereInstaller::addSpellServer(const SpellServerEntry& entry, const std::string& listKey) {
  if (entry.empty()) return;
  std::optional<preferences::Value> stored = readGlobalPref(listKey, preferences::Kind::Array);
  preferences::Array list = stored ? std::get<preferences::Array>(std::move(*stored)) : preferences::Array{};
  const std::string& language = entry.front();
  for (const preferences::Value& element : list) {
    const std::string* elementLanguage = languageOf(element);
    if (elementLanguage != nullptr && *elementLanguage == language) return;
  }
  list.insert(list.begin(), valueOf(entry));
  writeGlobalPref(listKey, list);
}

void QuillmereInstaller::removeSpellServer(const SpellServerEntry& entry, const std::string& listKey) {
  if (entry.empty()) return;
  std::optional<preferences::Value> stored = readGlobalPref(listKey, preferences::Kind::Array);
  if (!stored) return;
  preferences::Array list = std::get<preferences::Array>(std::move(*stored));
  const std::string& language = entry.front();
  for (const preferences::Value& element : list) {
    const std::string* elementLanguage = languageOf(element);
    if (elementLanguage == nullptr || *elementLanguage != language) continue;
    // Every copy of the first element of that language leaves the list.
    const preferences::Value found = element;
    std::erase(list, found);
    writeGlobalPref(listKey, list);
    return;
  }
}

}  // namespace quillmere::installer
