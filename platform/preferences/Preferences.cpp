#include "platform/preferences/Preferences.h"
#include "platform/foundation/Descriptor.h"
#include "platform/foundation/FileLock.h"
#include "platform/foundation/ReadFile.h"
#include "platform/foundation/WriteAll.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

namespace quillmere::preferences {

bool Value::operator==(const Value& other) const {
  return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
}

// ---- Domains ----

namespace {

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

Domain Domain::global() { return Domain(Type::Global, ".GlobalPreferences"); }

Domain Domain::application(std::string identifier) {
  if (!identifier.empty() && identifier.front() == '/') return Domain(Type::Path, std::move(identifier));
  return Domain(Type::Named, std::move(identifier));
}

std::filesystem::path Domain::file() const {
  if (type_ == Type::Path) return std::filesystem::path(identifier_ + ".plist");
  return homeFolder() / "Library" / "Preferences" / (identifier_ + ".plist");
}

// ---- Values and the property-list library ----

namespace {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The length of the valid UTF-8 character at the start of text, or 0 when it
// does not start with one.
std::size_t characterLength(std::string_view text, utf8proc_int32_t& codepoint) {
  const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                   static_cast<utf8proc_ssize_t>(text.size()), &codepoint);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

bool isUnicode(std::string_view text) {
  utf8proc_int32_t codepoint = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = characterLength(text.substr(at), codepoint);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Property-list texts are Unicode and the library keeps them as C strings:
// invalid bytes become U+FFFD (the library would cut the text there) and a
// NUL ends the text. Done when a value is set, so what is read back before
// and after synchronizing is the same.
std::string storableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8proc_int32_t codepoint = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = characterLength(text.substr(at), codepoint);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    if (codepoint == 0) break;
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

// The library stores a date as 32-bit seconds and microseconds since 2001.
struct DateParts {
  std::int32_t seconds;
  std::int32_t microseconds;
};

DateParts dateParts(double secondsSinceReferenceDate) {
  double whole = std::floor(secondsSinceReferenceDate);
  double micro = std::round((secondsSinceReferenceDate - whole) * 1e6);
  if (micro >= 1e6) {
    whole += 1;
    micro = 0;
  }
  if (!(whole >= INT32_MIN)) return {INT32_MIN, 0};  // also NaN
  if (whole > INT32_MAX) return {INT32_MAX, 0};
  return {static_cast<std::int32_t>(whole), static_cast<std::int32_t>(micro)};
}

double dateFromParts(std::int32_t seconds, std::int32_t microseconds) {
  // The library hands back the fraction of a date before 2001 as a positive
  // number of microseconds beside seconds rounded toward zero.
  if (seconds < 0 && microseconds > 0) return seconds - microseconds / 1e6;
  return seconds + microseconds / 1e6;
}

Value storable(const Value& value) {
  switch (value.kind()) {
    case Kind::String:
      return storableText(std::get<std::string>(value));
    case Kind::Date: {
      const DateParts parts = dateParts(std::get<Date>(value).secondsSinceReferenceDate);
      return Date{dateFromParts(parts.seconds, parts.microseconds)};
    }
    case Kind::Array: {
      Array out;
      out.reserve(std::get<Array>(value).size());
      for (const Value& item : std::get<Array>(value)) out.push_back(storable(item));
      return out;
    }
    case Kind::Dictionary: {
      Dictionary out;
      for (const auto& [key, item] : std::get<Dictionary>(value)) out.insert_or_assign(storableText(key), storable(item));
      return out;
    }
    default:
      return value;
  }
}

plist_t toPlist(const Value& value) {
  switch (value.kind()) {
    case Kind::String:
      return plist_new_string(std::get<std::string>(value).c_str());
    case Kind::Boolean:
      return plist_new_bool(std::get<bool>(value) ? 1 : 0);
    case Kind::Integer:
      // No signed integers in the library: two's complement, which its
      // binary writer stores as the 8-byte signed integer of the format.
      return plist_new_uint(static_cast<std::uint64_t>(std::get<std::int64_t>(value)));
    case Kind::Real:
      return plist_new_real(std::get<double>(value));
    case Kind::Date: {
      const DateParts parts = dateParts(std::get<Date>(value).secondsSinceReferenceDate);
      return plist_new_date(parts.seconds, parts.microseconds);
    }
    case Kind::Data: {
      const Data& data = std::get<Data>(value);
      return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case Kind::Array: {
      plist_t array = plist_new_array();
      for (const Value& item : std::get<Array>(value)) plist_array_append_item(array, toPlist(item));
      return array;
    }
    case Kind::Dictionary: {
      plist_t dictionary = plist_new_dict();
      for (const auto& [key, item] : std::get<Dictionary>(value)) {
        plist_dict_set_item(dictionary, key.c_str(), toPlist(item));
      }
      return dictionary;
    }
  }
  return plist_new_string("");
}

// Calls visit(key, item) for each entry of a dictionary node, in the
// library's order, until it answers false; whether it never did.
template <typename Visit>
bool forEachEntry(plist_t dictionary, Visit visit) {
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(dictionary, &iterator);
  bool going = true;
  while (going) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(dictionary, iterator, &key, &item);
    if (key == nullptr) break;
    going = visit(static_cast<const char*>(key), item);
    std::free(key);
  }
  std::free(iterator);
  return going;
}

std::optional<Value> fromPlist(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return std::string(text != nullptr ? text : "", text != nullptr ? length : 0);
    }
    case PLIST_BOOLEAN:
      return plist_bool_val_is_true(node) != 0;
    case PLIST_UINT:
    case PLIST_UID: {
      std::uint64_t number = 0;
      if (plist_get_node_type(node) == PLIST_UID) {
        plist_get_uid_val(node, &number);
      } else {
        plist_get_uint_val(node, &number);
      }
      return static_cast<std::int64_t>(number);
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      return number;
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0, microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      return Date{dateFromParts(seconds, microseconds)};
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
      return bytes != nullptr ? Data(begin, begin + length) : Data();
    }
    case PLIST_ARRAY: {
      Array array;
      const std::uint32_t count = plist_array_get_size(node);
      array.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        if (auto item = fromPlist(plist_array_get_item(node, i))) array.push_back(std::move(*item));
      }
      return array;
    }
    case PLIST_DICT: {
      Dictionary dictionary;
      forEachEntry(node, [&dictionary](const char* key, plist_t item) {
        if (item != nullptr) {
          if (auto converted = fromPlist(item)) dictionary.insert_or_assign(key, std::move(*converted));
        }
        return true;
      });
      return dictionary;
    }
    default:
      return std::nullopt;
  }
}

// Whether every text and key in the tree is Unicode. The library reads the
// bytes of an XML text as they are, valid or not, and its binary writer cuts
// an invalid text short: such a file could not be written back unchanged.
bool textsAreUnicode(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return text == nullptr || isUnicode(std::string_view(text, length));
    }
    case PLIST_ARRAY: {
      const std::uint32_t count = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!textsAreUnicode(plist_array_get_item(node, i))) return false;
      }
      return true;
    }
    case PLIST_DICT:
      return forEachEntry(node, [](const char* key, plist_t item) {
        return isUnicode(key) && (item == nullptr || textsAreUnicode(item));
      });
    default:
      return true;
  }
}

// ---- Files ----

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

enum class ReadStatus { Missing, Parsed, Corrupt, Unreadable };

struct ReadFile {
  ReadStatus status = ReadStatus::Missing;
  PlistPtr root;  // a dictionary when Parsed
  FileIdentity identity;
  mode_t mode = 0600;
};

ReadFile readPropertyListFile(const std::filesystem::path& file) {
  ReadFile result;
  struct stat info {};
  Descriptor fd(openRegularFile(file.c_str(), info));
  if (fd.get() < 0) {
    result.status = errno == ENOENT ? ReadStatus::Missing : ReadStatus::Unreadable;
    return result;
  }
  std::string bytes;
  if (!readAll(fd.get(), bytes, kMaxPropertyListFileBytes)) {
    result.status = ReadStatus::Unreadable;
    return result;
  }
  result.identity = FileIdentity::of(info);
  result.mode = info.st_mode & 07777;
  if (bytes.empty()) {
    // An empty file holds nothing to keep: an empty domain.
    result.status = ReadStatus::Parsed;
    result.root.reset(plist_new_dict());
    return result;
  }
  plist_t root = nullptr;  // the library parses nothing unless this starts null
  if (bytes.size() <= UINT32_MAX) plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT || !textsAreUnicode(root)) {
    if (root != nullptr) plist_free(root);
    result.status = ReadStatus::Corrupt;
    return result;
  }
  result.status = ReadStatus::Parsed;
  result.root.reset(root);
  return result;
}

std::string utcStamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts {};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%06ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1000);
  return text;
}


// Keeps the folder's lock for as long as it lives. The folder rather than the
// file is locked: the file is replaced by a rename, so a lock on its inode
// would not stop a writer that opened the new one. Another program holds the
// lock only while it writes; one that keeps it longer than kLockWaitLimit is
// not waited for.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() >= 0 && lockExclusively(fd_.get(), kLockWaitLimit) != 0) fd_ = Descriptor();
  }
  bool held() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }

 private:
  Descriptor fd_;
};

// ---- Process-wide state ----

struct PendingChange {
  std::optional<Value> value;  // none removes the key
  std::uint64_t generation = 0;
};
using PendingChanges = std::map<std::string, PendingChange>;

// A parsed file is trusted without parsing it again only while its identity
// is unchanged and it was read well after its last change: a file changed in
// place twice within one tick of the file-system clock could keep its size
// and time stamps.
constexpr std::int64_t kSettledNanoseconds = 1'000'000'000;

struct CachedFile {
  bool exists = false;
  FileIdentity identity;
  bool settled = false;
  Dictionary values;
};

struct State {
  std::mutex mutex;
  std::map<std::string, PendingChanges> pending;  // by file
  std::map<std::string, CachedFile> cache;        // by file
  std::uint64_t nextGeneration = 1;
};

State& state() {
  static State* const instance = new State;  // outlives exit-time writers
  return *instance;
}

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The file's values as they are now; called with the state's lock held.
const Dictionary& currentValues(State& s, const std::string& file) {
  CachedFile& cached = s.cache[file];
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (!cached.exists && errno == ENOENT) return cached.values;
    cached = CachedFile{};
    return cached.values;
  }
  if (cached.exists && cached.settled && cached.identity == FileIdentity::of(info)) return cached.values;

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ReadFile read = readPropertyListFile(file);
  cached = CachedFile{};
  if (read.status == ReadStatus::Missing || read.status == ReadStatus::Unreadable) return cached.values;
  cached.exists = true;
  cached.identity = read.identity;
  cached.settled = nanoseconds(now) - nanoseconds(read.identity.modified) >= kSettledNanoseconds &&
                   nanoseconds(now) - nanoseconds(read.identity.changed) >= kSettledNanoseconds;
  // A file that cannot be parsed reads as empty; it is kept aside when the
  // domain is next written.
  if (read.status == ReadStatus::Parsed) {
    if (auto values = fromPlist(read.root.get()); values && values->kind() == Kind::Dictionary) {
      cached.values = std::move(std::get<Dictionary>(*values));
    }
  }
  return cached.values;
}

// Writes the merged domain; false leaves the file as it was.
bool writeMerged(const std::filesystem::path& file, const PendingChanges& changes) {
  const std::filesystem::path folder = file.parent_path();
  const std::string name = file.filename().string();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;

  FolderLock lock(folder);
  if (!lock.held()) return false;

  ReadFile current = readPropertyListFile(file);
  if (current.status == ReadStatus::Unreadable) return false;  // never replace what we could not read
  if (current.status != ReadStatus::Missing && ::faccessat(lock.fd(), name.c_str(), W_OK, AT_EACCESS) != 0) {
    return false;
  }
  PlistPtr root(current.status == ReadStatus::Parsed ? current.root.release() : plist_new_dict());
  for (const auto& [key, change] : changes) {
    if (change.value) {
      plist_dict_set_item(root.get(), key.c_str(), toPlist(*change.value));
    } else if (plist_dict_get_item(root.get(), key.c_str()) != nullptr) {
      plist_dict_remove_item(root.get(), key.c_str());
    }
  }
  char* bytes = nullptr;  // the library writes nothing unless this starts null
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  if (bytes == nullptr) return false;
  std::unique_ptr<char, void (*)(char*)> binary(bytes, plist_to_bin_free);

  std::string temporary = (folder / ("." + name + ".XXXXXX")).string();
  Descriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) return false;
  const bool written = writeAll(out.get(), binary.get(), length) &&
                       ::fchmod(out.get(), current.status == ReadStatus::Missing ? 0600 : current.mode) == 0 &&
                       ::fsync(out.get()) == 0;
  bool replaced = false;
  if (written) {
    if (current.status == ReadStatus::Corrupt) {
      // Keep what could not be parsed beside the new file, under a clear name.
      const std::string aside = name + ".corrupt-" + utcStamp();
      if (::linkat(lock.fd(), name.c_str(), lock.fd(), aside.c_str(), 0) != 0 &&
          ::renameat(lock.fd(), name.c_str(), lock.fd(), aside.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
      }
    }
    replaced = ::rename(temporary.c_str(), file.c_str()) == 0;
  }
  if (!replaced) {
    ::unlink(temporary.c_str());
    return false;
  }
  ::fsync(lock.fd());  // make the rename itself durable
  return true;
}

class FileStore final : public Store {
 public:
  std::optional<Value> copyValue(const std::string& key, const Domain& domain) override {
    return preferences::copyValue(key, domain);
  }
  void setValue(const std::string& key, const std::optional<Value>& value, const Domain& domain) override {
    preferences::setValue(key, value, domain);
  }
  bool synchronize(const Domain& domain) override { return preferences::synchronize(domain); }
  void discardPendingChanges() override { preferences::discardPendingChanges(); }
};

}  // namespace

std::optional<Value> copyValue(const std::string& key, const Domain& domain) {
  const std::string file = domain.file().string();
  const std::string storedKey = storableText(key);
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (auto pendingFile = s.pending.find(file); pendingFile != s.pending.end()) {
    if (auto change = pendingFile->second.find(storedKey); change != pendingFile->second.end()) {
      return change->second.value;
    }
  }
  const Dictionary& values = currentValues(s, file);
  if (auto found = values.find(storedKey); found != values.end()) return found->second;
  return std::nullopt;
}

void setValue(const std::string& key, const std::optional<Value>& value, const Domain& domain) {
  const std::string file = domain.file().string();
  std::optional<Value> stored;
  if (value) stored = storable(*value);
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.pending[file][storableText(key)] = PendingChange{std::move(stored), s.nextGeneration++};
}

bool synchronize(const Domain& domain) {
  const std::filesystem::path file = domain.file();
  const std::string fileKey = file.string();
  State& s = state();
  PendingChanges changes;
  {
    std::lock_guard lock(s.mutex);
    if (auto found = s.pending.find(fileKey); found != s.pending.end()) changes = found->second;
  }
  if (changes.empty()) return true;
  if (!writeMerged(file, changes)) return false;

  std::lock_guard lock(s.mutex);
  s.cache.erase(fileKey);
  if (auto found = s.pending.find(fileKey); found != s.pending.end()) {
    // Changes set by another thread while this one was writing stay pending.
    for (const auto& [key, change] : changes) {
      if (auto now = found->second.find(key); now != found->second.end() && now->second.generation == change.generation) {
        found->second.erase(now);
      }
    }
    if (found->second.empty()) s.pending.erase(found);
  }
  return true;
}

void discardPendingChanges() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.pending.clear();
}

bool isStoredExactly(std::string_view text) {
  return isUnicode(text) && text.find('\0') == std::string_view::npos;
}

Store& fileStore() {
  static FileStore* const instance = new FileStore;
  return *instance;
}

}  // namespace quillmere::preferences
