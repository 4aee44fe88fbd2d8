// The running operating system, as a crash report names it.
#pragma once

#include <cstddef>
#include <string>

namespace quillmere::crash {

struct OperatingSystem {
  std::string name;           // "Debian GNU/Linux"; the kernel's name without os-release
  std::string version;        // "12"; the kernel's release when os-release has no VERSION_ID
  std::string kernelVersion;  // uname's release
};

// A longer value is cut to this many bytes, so that an odd os-release cannot
// crowd the rest of a report out.
inline constexpr std::size_t kMaxSystemFieldBytes = 128;

// Reads os-release (/etc, then /usr/lib) and uname; nothing else, and nothing
// over the network.
OperatingSystem currentOperatingSystem();

}  // namespace quillmere::crash
