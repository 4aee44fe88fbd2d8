// The error value the system hands around: a domain, a code, a localized
// description and, optionally, the error that caused it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kInstallerErrorDomain = "io.quillmere.Quillmere.Installer";

// The Cocoa file error codes that callers look at or make.
namespace cocoa {
inline constexpr std::int64_t kFileNoSuchFile = 4;
inline constexpr std::int64_t kFileLocking = 255;
inline constexpr std::int64_t kFileReadUnknown = 256;
inline constexpr std::int64_t kFileReadNoPermission = 257;
inline constexpr std::int64_t kFileReadInvalidFileName = 258;
inline constexpr std::int64_t kFileReadCorruptFile = 259;
inline constexpr std::int64_t kFileReadNoSuchFile = 260;
inline constexpr std::int64_t kFileReadInapplicableStringEncoding = 261;
inline constexpr std::int64_t kFileReadUnsupportedScheme = 262;
inline constexpr std::int64_t kFileReadTooLarge = 263;
inline constexpr std::int64_t kFileWriteUnknown = 512;
inline constexpr std::int64_t kFileWriteNoPermission = 513;
inline constexpr std::int64_t kFileWriteInvalidFileName = 514;
inline constexpr std::int64_t kFileWriteFileExists = 516;
inline constexpr std::int64_t kFileWriteInapplicableStringEncoding = 517;
inline constexpr std::int64_t kFileWriteUnsupportedScheme = 518;
inline constexpr std::int64_t kFileWriteOutOfSpace = 640;
inline constexpr std::int64_t kFileWriteVolumeReadOnly = 642;
}  // namespace cocoa

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;                // the localized description
  std::shared_ptr<const Error> underlying;  // the causing error, or null

  Error() = default;
  Error(std::string domain, std::int64_t code, std::string description,
        std::optional<Error> underlying = std::nullopt);

  bool is(const char* errorDomain, std::int64_t errorCode) const {
    return code == errorCode && domain == errorDomain;
  }
};

// The installer's three failure descriptions (the apostrophe is U+2019).
inline constexpr const char* kCouldntUpdateInstalledDictionaries = "Couldn\u2019t update installed dictionaries.";
inline constexpr const char* kCouldntClearDictionaryCaches = "Couldn\u2019t clear dictionary caches.";
inline constexpr const char* kCouldntUpdateDictionarySettings = "Couldn\u2019t update Dictionary settings.";

// The only builder of installer errors: domain io.quillmere.Quillmere.Installer,
// code 1, the description, and the cause when there is one.
Error installerError(std::string description, std::optional<Error> underlying);

// An error for a failed POSIX call: the Cocoa file code given, with the
// POSIX error (domain NSPOSIXErrorDomain, code errnum) underneath.
Error cocoaFileError(std::int64_t cocoaCode, int errnum, const std::string& path);

}  // namespace quillmere
