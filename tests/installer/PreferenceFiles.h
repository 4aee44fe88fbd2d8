// Helpers for installer tests that look at real preference files: a store
// that counts writes and can refuse to synchronize a domain, and Python's
// view of a key in a file.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/preferences/Preferences.h"
#include "tests/support/Python.h"

namespace quillmere::installer::testing {

// The real preferences, except that synchronizing one chosen domain fails
// once it has succeeded a given number of times.
class RecordingStore final : public preferences::Store {
 public:
  std::optional<preferences::Value> copyValue(const std::string& key, const preferences::Domain& domain) override {
    return preferences::fileStore().copyValue(key, domain);
  }
  void setValue(const std::string& key, const std::optional<preferences::Value>& value,
                const preferences::Domain& domain) override {
    ++writes[key];
    preferences::fileStore().setValue(key, value, domain);
  }
  bool synchronize(const preferences::Domain& domain) override {
    if (refused && domain == *refused) {
      if (syncsBeforeRefusing == 0) return false;
      --syncsBeforeRefusing;
    }
    return preferences::fileStore().synchronize(domain);
  }
  void discardPendingChanges() override { preferences::fileStore().discardPendingChanges(); }

  void refuse(const preferences::Domain& domain, int afterSuccesses) {
    refused = domain;
    syncsBeforeRefusing = afterSuccesses;
  }

  std::map<std::string, int> writes;  // setValue calls per key

 private:
  std::optional<preferences::Domain> refused;
  int syncsBeforeRefusing = 0;
};

// Compact JSON of a value made of texts, integers, Booleans, lists and maps,
// as Python's json.dumps(value, separators=(",", ":"), ensure_ascii=False).
inline std::string jsonOf(const preferences::Value& value) {
  using preferences::Kind;
  std::ostringstream out;
  switch (value.kind()) {
    case Kind::String: {
      out << '"';
      for (char c : std::get<std::string>(value)) {
        if (c == '"' || c == '\\') out << '\\';
        out << c;
      }
      out << '"';
      break;
    }
    case Kind::Boolean: out << (std::get<bool>(value) ? "true" : "false"); break;
    case Kind::Integer: out << std::get<std::int64_t>(value); break;
    case Kind::Array: {
      out << '[';
      const char* separator = "";
      for (const auto& item : std::get<preferences::Array>(value)) out << std::exchange(separator, ",") << jsonOf(item);
      out << ']';
      break;
    }
    case Kind::Dictionary: {
      out << '{';
      const char* separator = "";
      for (const auto& [key, item] : std::get<preferences::Dictionary>(value)) {
        out << std::exchange(separator, ",") << jsonOf(preferences::Value(key)) << ':' << jsonOf(item);
      }
      out << '}';
      break;
    }
    default: out << "null"; break;
  }
  return out.str();
}

// What Python's plistlib finds under the key in the file: compact JSON, or
// "absent" when the key (or the file) is not there.
inline std::string pythonView(const std::string& file, const std::string& key) {
  const auto result = quillmere::testing::runPython(
      "import json, os, plistlib, sys\n"
      "p, k = sys.argv[1], sys.argv[2]\n"
      "d = plistlib.load(open(p, 'rb')) if os.path.exists(p) else {}\n"
      "print(json.dumps(d[k], separators=(',', ':'), ensure_ascii=False, sort_keys=True) if k in d else 'absent', end='')\n",
      {file, key});
  return result.status == 0 ? result.output : "python failed: " + result.output;
}

inline std::string viewOf(const std::optional<preferences::Value>& value) {
  return value ? jsonOf(*value) : "absent";
}

}  // namespace quillmere::installer::testing
