// The Dictionary app's container link, and the two dictionary lists that name
// a pack's dictionary bundles: "DCSActiveDictionaries" of Dictionary Services
// and "last available dictionaries" of the Dictionary app.
//
// Each list is read, changed, written and synchronized while no other
// operation of the service runs (the service runs the operations of all its
// connections one at a time on one serial worker). Synchronizing merges the
// change into the file as other programs left it, so their other keys stay.
//
// A bundle whose path is not valid UTF-8 (a legal Linux name, or a home
// folder named so) is copied like any other but never entered in a list: the
// lists hold Unicode texts only, and a changed path would neither name the
// bundle nor be found again when the pack is removed.
//
// A list may hold entries that are not texts: they never equal an entry and
// stay where they are. A value that is not a list at all is never replaced:
// adding to it fails with "Couldn’t update Dictionary settings.", and a
// removal leaves it as it is (nothing of ours can be in it).
#include <algorithm>
#include <cstdlib>

#include "installer/InstallerPaths.h"
#include "installer/QuillmereInstaller.h"

namespace quillmere::installer {
namespace {

constexpr const char* kContainerLinkName = "Dictionaries";
constexpr const char* kContainerLinkTarget = "../../../../Dictionaries";
constexpr const char* kDictionaryAppPreferences =
    "Containers/com.apple.Dictionary/Data/Library/Preferences/com.apple.Dictionary";
constexpr const char* kBundleExtension = "dictionary";

constexpr const char* kDictionaryServicesDomain = "com.apple.DictionaryServices";
constexpr const char* kDictionaryServicesKey = "DCSActiveDictionaries";
constexpr const char* kDictionaryAppKey = "last available dictionaries";
constexpr const char* kDefaultDictionary = "com.apple.dictionary.NOAD";
constexpr const char* kWikipediaDictionary =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/DictionaryServices.framework/Resources/"
    "Wikipedia.wikipediadictionary";

constexpr const char* kDictionaryServicesDenied = "Permission denied for com.apple.DictionaryServices data.";
constexpr const char* kDictionaryAppDenied = "Permission denied for Dictionary.app data.";

// The cause of a failed synchronization: a Cocoa "no permission to write"
// error whose only detail is its description.
Error permissionCause(const char* description) {
  return Error(kCocoaErrorDomain, cocoa::kFileWriteNoPermission, description);
}

// The cause when a list key holds something that is not a list: the Cocoa
// "not in the correct format" error of property lists.
constexpr std::int64_t kPropertyListReadCorrupt = 3840;
Error notAListCause(const std::string& key, const std::string& where) {
  return Error(kCocoaErrorDomain, kPropertyListReadCorrupt,
               "The value of \u201C" + key + "\u201D in " + where + " is not a list.");
}

struct ListInDomain {
  const char* key;
  preferences::Domain domain;
  const char* deniedText;
  const char* domainName;  // for the not-a-list cause
  bool appendDefaultsWhenAbsent;
};

}  // namespace

std::optional<Error> QuillmereInstaller::ensureDictionaryAppContainerSymlink() {
  auto library = files::libraryDirectory();
  if (auto* error = std::get_if<Error>(&library)) return installerError(kCouldntUpdateInstalledDictionaries, *error);
  const Url container = std::get<Url>(library).appendingPathComponent(kDictionaryContainerFolder);
  const Url link = container.appendingPathComponent(kContainerLinkName);
  // Anything already there, wherever it leads, is the user's to keep.
  if (files::fileExists(link.path())) return std::nullopt;
  if (auto error = files::createDirectory(container)) return installerError(kCouldntUpdateInstalledDictionaries, error);
  const std::optional<Url> destination = Url::URLWithString(kContainerLinkTarget);
  if (auto error = files::createSymbolicLink(link, *destination)) {
    return installerError(kCouldntUpdateInstalledDictionaries, error);
  }
  return std::nullopt;
}

std::string QuillmereInstaller::dictionaryPathForDictionaryApp(const Url& dictionaryBundle) {
  // The path is text alone; when the Library folder cannot be made, it is
  // still where that folder would be.
  auto library = files::libraryDirectory();
  const auto* folder = std::get_if<Url>(&library);
  const char* home = std::getenv("HOME");
  const Url base = folder != nullptr ? *folder : Url::fileURLWithPath(std::string(home ? home : "") + "/Library", true);
  return base.appendingPathComponent(kDictionaryContainerFolder)
      .appendingPathComponent(kContainerLinkName)
      .appendingPathComponent(dictionaryBundle.lastPathComponent())
      .path();
}

std::optional<preferences::Value> QuillmereInstaller::updateDCSActiveDictionaries(
    const std::optional<preferences::Value>& current, const std::string& dict, bool add, bool remove) {
  // Not a list: nothing here is ours to change (see the top of this file).
  if (current && current->kind() != preferences::Kind::Array) return current;
  preferences::Array working;
  if (current) {
    working = std::get<preferences::Array>(*current);
  } else if (!add) {
    return std::nullopt;
  }
  const preferences::Value entry(dict);
  if (add && std::find(working.begin(), working.end(), entry) == working.end()) working.insert(working.begin(), entry);
  if (remove) std::erase(working, entry);
  if (working.empty()) return std::nullopt;
  return working;
}

std::optional<Error> QuillmereInstaller::modifyDictionaryFileLists(const std::string& packName, bool add, bool remove) {
  auto library = files::libraryDirectory();
  if (auto* error = std::get_if<Error>(&library)) return installerError(kCouldntUpdateDictionarySettings, *error);
  const std::string appDomainPath = std::get<Url>(library).appendingPathComponent(kDictionaryAppPreferences).path();
  const ListInDomain lists[] = {
      {kDictionaryServicesKey, preferences::Domain::application(kDictionaryServicesDomain), kDictionaryServicesDenied,
       kDictionaryServicesDomain, true},
      {kDictionaryAppKey, preferences::Domain::application(appDomainPath), kDictionaryAppDenied, "Dictionary.app data",
       false},
  };
  preferences::Store& store = env_.preferenceStore;

  for (const files::ListedItem& item : enumeratePackResources(packName)) {
    if (item.url.pathExtension() != kBundleExtension) continue;
    const std::string entry = dictionaryPathForDictionaryApp(item.url);
    // A path that is not Unicode cannot be listed as it is (see the top of
    // this file); the bundle is copied all the same.
    if (!preferences::isStoredExactly(entry)) continue;
    for (const ListInDomain& list : lists) {
      const std::optional<preferences::Value> stored = store.copyValue(list.key, list.domain);
      if (add && stored && stored->kind() != preferences::Kind::Array) {
        return installerError(kCouldntUpdateDictionarySettings, notAListCause(list.key, list.domainName));
      }
      std::optional<preferences::Value> updated = updateDCSActiveDictionaries(stored, entry, add, remove);
      if (list.appendDefaultsWhenAbsent && !stored && updated) {
        auto& texts = std::get<preferences::Array>(*updated);
        texts.emplace_back(kDefaultDictionary);
        texts.emplace_back(kWikipediaDictionary);
      }
      store.setValue(list.key, updated, list.domain);
      if (!store.synchronize(list.domain)) {
        return installerError(kCouldntUpdateDictionarySettings, permissionCause(list.deniedText));
      }
    }
  }
  return std::nullopt;
}

}  // namespace quillmere::installer
