// Preferences stored in property-list files: the global domain
// (~/Library/Preferences/.GlobalPreferences.plist), a named domain
// (~/Library/Preferences/<domain>.plist) and a domain given by a path
// (<path>.plist), for the current user on any host.
//
// A read sees the file as it is now with this process's pending changes over
// it; set keeps a pending change (none removes the key); synchronize merges
// the pending changes into the file as it is on disk at that moment.
//
// NOTE: draft interface, owned by the preferences layer; it may change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

struct Value : std::variant<std::string, bool, std::int64_t, double, Date, Data, Array, Dictionary> {
  using variant::variant;
  Kind kind() const { return static_cast<Kind>(index()); }
  bool operator==(const Value& other) const;
};

}  // namespace quillmere::preferences
