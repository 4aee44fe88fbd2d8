// The installer's exported object: one per accepted connection, no state of
// its own. Its five protocol operations are what clients call over the bus;
// the rest are internal steps. Each concern lives in its own source file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installer/InstallerEnvironment.h"
#include "installer/QuillmereInstallerProtocol.h"
#include "platform/files/FileManager.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/preferences/Preferences.h"

namespace quillmere::installer {

// A spell-server entry: language then vendor.
using SpellServerEntry = std::vector<std::string>;

class QuillmereInstaller final : public QuillmereInstallerProtocol {
 public:
  explicit QuillmereInstaller(const InstallerEnvironment& environment) : env_(environment) {}

  // ---- protocol operations ----
  void checkProtectedFilesAccessWithReply(StatusReply reply) override;                  // probe
  void recreateSymlinksWithReply(ErrorReply reply) override;                            // links
  void clearCachesWithReply(ErrorReply reply) override;                                 // caches
  void addDictionary(const std::optional<std::string>& packName, bool withSpelling,
                     ErrorReply reply) override;                                        // install
  void removeDictionary(const std::optional<std::string>& packName, ErrorReply reply) override;  // install

  // ---- protected-file probe and self-exit ----
  void restartSelfIfNeeded(std::int64_t status);

  // ---- pack links ----
  std::optional<Error> removeOwnedFilesFrom(const Url& folder);
  std::optional<Error> symlinkFilesFrom(const Url& source, const std::string& extension, const Url& target);
  std::optional<Error> hardlinkDirectoryFrom(const Url& source, const Url& target);
  std::optional<Error> hardlinkDictionaryBundlesFrom(const Url& source, const Url& target);
  std::optional<Error> recreateSymlinksExcluding(const std::optional<std::string>& packName);

  // ---- dictionary app container link and dictionary lists ----
  std::optional<Error> ensureDictionaryAppContainerSymlink();
  std::string dictionaryPathForDictionaryApp(const Url& dictionaryBundle);
  std::optional<preferences::Value> updateDCSActiveDictionaries(const std::optional<preferences::Value>& current,
                                                                const std::string& dict, bool add, bool remove);
  std::optional<Error> modifyDictionaryFileLists(const std::string& packName, bool add, bool remove);

  // ---- pack resources and spell-server lists ----
  std::vector<files::ListedItem> enumeratePackResources(const std::string& packName);
  std::vector<SpellServerEntry> findSpellServers(const std::string& packName);
  std::optional<preferences::Value> readGlobalPref(const std::string& key, preferences::Kind kind);
  void writeGlobalPref(const std::string& key, const preferences::Value& value);
  void syncGlobalPrefs();
  void addSpellServer(const SpellServerEntry& entry, const std::string& listKey);
  void removeSpellServer(const SpellServerEntry& entry, const std::string& listKey);

 private:
  // addDictionary and removeDictionary: the same steps, in a preferences
  // scope of the request's own, adding the pack (with its spell servers when
  // withSpelling) or taking it away.
  void changePack(const std::optional<std::string>& packName, bool add, bool withSpelling, ErrorReply reply);

  const InstallerEnvironment& env_;
};

}  // namespace quillmere::installer
