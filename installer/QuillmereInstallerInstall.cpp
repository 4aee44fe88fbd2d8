// Installing and removing a pack: the steps of the link builder, the
// spell-server lists, the Dictionary app's container link and lists, and the
// cache clearing, run in a fixed order. The first step that fails ends the
// request with its error; nothing done before it is undone. When every step
// went well, the cache clearing answers the request.
#include <string_view>

#include "installer/QuillmereInstaller.h"

namespace quillmere::installer {
namespace {

constexpr const char* kSpellServersKey = "NSSpellServers";
constexpr const char* kPreferredSpellServersKey = "NSPreferredSpellServers";
// Only the entries of our own spelling dictionaries leave "NSSpellServers";
// an entry of the system's checker stays registered there.
constexpr std::string_view kOwnVendor = "Open";

// A pack name is one path component: present, not empty, no "/", and
// neither "." nor "..". Anything else could reach outside the Packs folder.
bool isValidPackName(const std::optional<std::string>& packName) {
  if (!packName || packName->empty()) return false;
  if (packName->find('/') != std::string::npos) return false;
  return *packName != "." && *packName != "..";
}

}  // namespace

// The steps after the links and the spell-server lists, the same for adding
// and for removing a pack.
void QuillmereInstaller::finishPackChange(const std::string& packName, bool add, ErrorReply reply) {
  if (std::optional<Error> error = ensureDictionaryAppContainerSymlink()) {
    reply(error);
    return;
  }
  if (std::optional<Error> error = modifyDictionaryFileLists(packName, add, /*remove=*/!add)) {
    reply(error);
    return;
  }

  syncGlobalPrefs();
  clearCachesWithReply(std::move(reply));
}

void QuillmereInstaller::addDictionary(const std::optional<std::string>& packName, bool withSpelling,
                                       ErrorReply reply) {
  if (!isValidPackName(packName)) {
    reply(installerError(kCouldntUpdateInstalledDictionaries, std::nullopt));
    return;
  }
  const std::string& name = *packName;

  if (std::optional<Error> error = recreateSymlinksExcluding(std::nullopt)) {
    reply(error);
    return;
  }

  if (withSpelling) {
    for (const SpellServerEntry& entry : findSpellServers(name)) {
      addSpellServer(entry, kSpellServersKey);
      addSpellServer(entry, kPreferredSpellServersKey);
    }
  }

  finishPackChange(name, /*add=*/true, std::move(reply));
}

void QuillmereInstaller::removeDictionary(const std::optional<std::string>& packName, ErrorReply reply) {
  if (!isValidPackName(packName)) {
    reply(installerError(kCouldntUpdateInstalledDictionaries, std::nullopt));
    return;
  }
  const std::string& name = *packName;

  if (std::optional<Error> error = recreateSymlinksExcluding(name)) {
    reply(error);
    return;
  }

  for (const SpellServerEntry& entry : findSpellServers(name)) {
    if (entry.size() > 1 && entry[1] == kOwnVendor) removeSpellServer(entry, kSpellServersKey);
    removeSpellServer(entry, kPreferredSpellServersKey);
  }

  finishPackChange(name, /*add=*/false, std::move(reply));
}

}  // namespace quillmere::installer
