// Installing and removing a pack: the steps of the link builder, the
// spell-server lists, the Dictionary app's container link and lists, and the
// cache clearing, run in a fixed order. The first step that fails ends the
// request with its error; nothing done before it is undone. When every step
// went well, the cache clearing answers the request.
#include <climits>
#include <string_view>

#include "installer/QuillmereInstaller.h"

namespace quillmere::installer {
namespace {

constexpr const char* kSpellServersKey = "NSSpellServers";
constexpr const char* kPreferredSpellServersKey = "NSPreferredSpellServers";
// Only the entries of our own spelling dictionaries leave "NSSpellServers";
// an entry of the system's checker stays registered there.
constexpr std::string_view kOwnVendor = "Open";
// A pack name is a file name, which the file system limits to this many bytes.
constexpr std::size_t kMaxPackNameBytes = NAME_MAX;

// A pack name is one path component: present, not empty, no "/", neither "."
// nor "..", and no longer than a file name can be. Anything else could reach
// outside the Packs folder, or name no pack at all while its text is stored
// in the preferences.
bool isValidPackName(const std::optional<std::string>& packName) {
  if (!packName || packName->empty() || packName->size() > kMaxPackNameBytes) return false;
  if (packName->find('/') != std::string::npos) return false;
  return *packName != "." && *packName != "..";
}

}  // namespace

void QuillmereInstaller::addDictionary(const std::optional<std::string>& packName, bool withSpelling,
                                       ErrorReply reply) {
  changePack(packName, /*add=*/true, withSpelling, std::move(reply));
}

void QuillmereInstaller::removeDictionary(const std::optional<std::string>& packName, ErrorReply reply) {
  changePack(packName, /*add=*/false, /*withSpelling=*/false, std::move(reply));
}

void QuillmereInstaller::changePack(const std::optional<std::string>& packName, bool add, bool withSpelling,
                                    ErrorReply reply) {
  // The request reads the preference files as they are, and a change it set
  // but could not synchronize (it failed before, or the file refused it) dies
  // with it instead of reaching the file through a later request.
  const preferences::PendingChangesScope request(env_.preferenceStore);

  if (!isValidPackName(packName)) {
    reply(installerError(kCouldntUpdateInstalledDictionaries, std::nullopt));
    return;
  }
  const std::string& name = *packName;

  // A removed pack is left out of the rebuild, so its links are gone after it.
  if (std::optional<Error> error = recreateSymlinksExcluding(add ? std::nullopt : packName)) {
    reply(error);
    return;
  }

  if (add && withSpelling) {
    for (const SpellServerEntry& entry : findSpellServers(name)) {
      addSpellServer(entry, kSpellServersKey);
      addSpellServer(entry, kPreferredSpellServersKey);
    }
  } else if (!add) {
    for (const SpellServerEntry& entry : findSpellServers(name)) {
      if (entry.size() > 1 && entry[1] == kOwnVendor) removeSpellServer(entry, kSpellServersKey);
      removeSpellServer(entry, kPreferredSpellServersKey);
    }
  }

  if (std::optional<Error> error = ensureDictionaryAppContainerSymlink()) {
    reply(error);
    return;
  }
  if (std::optional<Error> error = modifyDictionaryFileLists(name, add, /*remove=*/!add)) {
    reply(error);
    return;
  }

  syncGlobalPrefs();
  clearCachesWithReply(std::move(reply));
}

}  // namespace quillmere::installer
