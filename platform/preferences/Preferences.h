// Preferences stored in property-list files: the global domain
// (~/Library/Preferences/.GlobalPreferences.plist), a named domain
// (~/Library/Preferences/<domain>.plist) and a domain given by a path
// (<path>.plist), for the current user on any host.
//
// A read sees the file as it is now with this process's pending changes over
// it; set keeps a pending change (none removes the key); synchronize merges
// the pending changes into the file as it is on disk at that moment, under an
// advisory lock, and replaces the file atomically and durably. Files are
// written as binary property lists and read in binary or XML form.
//
// A file is only ever opened without blocking, and only a regular file (or a
// link to one) is read: anything else in its place (a FIFO, a folder, a
// device) cannot be read, nor can a file larger than
// kMaxPropertyListFileBytes, which is never taken into memory. A file that
// does not parse, or whose texts are not all Unicode (UTF-8) and so could not
// be written back as they are, is corrupt: it reads as empty and is kept
// aside when the domain is next written.
//
// Pending changes are process-wide, one set per domain file, until they are
// synchronized or discarded; every call is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere::preferences {

struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<std::uint8_t>;
struct Date {
  double secondsSinceReferenceDate = 0;  // since 2001-01-01 00:00:00 UTC
  bool operator==(const Date&) const = default;
};

// The property-list value kinds, in the order of Value's alternatives.
enum class Kind { String, Boolean, Integer, Real, Date, Data, Array, Dictionary };

// Texts are UTF-8. Property-list texts are Unicode, so bytes that are not
// valid UTF-8 are stored as U+FFFD; a NUL ends a text when it is stored
// (isStoredExactly tells whether a text is stored as it is).
// Dates keep microseconds and lie between 1932 and 2069 (the range the
// property-list library stores).
struct Value : std::variant<std::string, bool, std::int64_t, double, Date, Data, Array, Dictionary> {
  using variant::variant;
  Value(const char* text) : variant(std::string(text)) {}
  Kind kind() const { return static_cast<Kind>(index()); }
  bool operator==(const Value& other) const;
};

// Which preferences: the global domain shared by all programs of the user, a
// named domain, or a domain given by a file path without its ".plist".
class Domain {
 public:
  static Domain global();
  // An application identifier, as the platform takes it: an absolute path
  // ("/...") names a path domain, anything else a named domain.
  static Domain application(std::string identifier);

  // The property-list file, resolved against the current $HOME.
  std::filesystem::path file() const;
  // What the domain was made from (".GlobalPreferences" for the global one).
  const std::string& identifier() const { return identifier_; }

  bool operator==(const Domain&) const = default;

 private:
  enum class Type { Global, Named, Path };
  Domain(Type type, std::string identifier) : type_(type), identifier_(std::move(identifier)) {}
  Type type_;
  std::string identifier_;
};

// Whether a text is stored as it is: valid UTF-8 without a NUL. Any other
// text is stored changed (see Value), so it never equals what was given.
bool isStoredExactly(std::string_view text);

// ---- The user's preferences (process-wide) ----

// The stored value with this process's pending change over it, or none.
std::optional<Value> copyValue(const std::string& key, const Domain& domain);
// Keeps a pending change for the key; none removes the key.
void setValue(const std::string& key, const std::optional<Value>& value, const Domain& domain);
// Stores the domain's pending changes: merged into the file as it is on disk
// now, under an advisory lock on the file's folder, by writing a temporary
// file in that folder, flushing it and renaming it over the old one (keeping
// its mode). The folder is created when missing. A file that cannot be parsed
// is first moved aside ("<file>.corrupt-<UTC time>") so nothing is lost.
// False, with the pending changes kept, when the folder or file cannot be
// written, the file exists but cannot be read, or another program holds the
// lock longer than kLockWaitLimit. True when nothing is pending.
bool synchronize(const Domain& domain);
// Drops every pending change of every domain: reads then see the files as
// they are, and nothing set so far reaches a file any more.
void discardPendingChanges();

// The largest preference file that is read; a larger one cannot be read (and
// so is never replaced). Real domains hold kilobytes.
inline constexpr std::size_t kMaxPropertyListFileBytes = 64 * 1024 * 1024;

// How long synchronize waits for the lock another program holds.
inline constexpr std::chrono::milliseconds kLockWaitLimit{2000};

// The calls above as an object, so that a test can hand the installer
// preferences that refuse to synchronize a domain. fileStore() is the real one.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<Value> copyValue(const std::string& key, const Domain& domain) = 0;
  virtual void setValue(const std::string& key, const std::optional<Value>& value, const Domain& domain) = 0;
  virtual bool synchronize(const Domain& domain) = 0;
  virtual void discardPendingChanges() = 0;
};
// The process-wide store over the property-list files (the free functions).
Store& fileStore();

// One piece of work's preference changes, kept to it: nothing is pending when
// it starts, so it reads the files as they are, and whatever it set but did
// not synchronize is dropped when it ends, whether it failed or not, so that
// it never reaches a file through later work. For programs whose work comes
// as separate requests; a program's own defaults keep their pending retry.
class PendingChangesScope {
 public:
  explicit PendingChangesScope(Store& store) : store_(store) { store_.discardPendingChanges(); }
  ~PendingChangesScope() { store_.discardPendingChanges(); }
  PendingChangesScope(const PendingChangesScope&) = delete;
  PendingChangesScope& operator=(const PendingChangesScope&) = delete;

 private:
  Store& store_;
};

// ---- User defaults ----

// A program's own defaults domain. A value set is written at once; if that
// fails it stays pending and is written by synchronize(), which also runs
// when the process exits normally.
class UserDefaults {
 public:
  // The helper agent's defaults domain, io.quillmere.Quillmere.Helper.
  static UserDefaults& standardUserDefaults();

  explicit UserDefaults(std::string domainName);

  // The text under the key; none when absent or not a text.
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<Value> objectForKey(const std::string& key) const;
  // Sets (none removes) the value and writes it.
  void setObject(const std::optional<Value>& value, const std::string& key);
  // Writes what is still pending; false when it could not be written.
  bool synchronize();

 private:
  Domain domain_;
};

inline constexpr const char* kHelperDefaultsDomain = "io.quillmere.Quillmere.Helper";

}  // namespace quillmere::preferences
