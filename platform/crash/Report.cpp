/*
 * Converts between the three forms of a crash report. reportHeader writes the spool lines known
 * before a crash. parseReport reads a whole spool file back into a Report and rejects anything
 * incomplete or malformed. makeEnvelope turns a Report into the request body: an envelope header
 * line, an item header line and the JSON event, each followed by a newline. authHeaderValue and
 * clientIdentifier give the values the request headers carry.
 */
#include "platform/crash/Report.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

namespace quillmere::crash {
namespace {

// Accepts only lowercase digits of the given base, at most 20 characters. Empty text gives none,
// as does "0x" left in. Multiplying back with a division detects wraparound: in base 10,
// "18446744073709551616" overflows on its last digit and gives none.
std::optional<std::uint64_t> parseUnsigned(std::string_view s, int base) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    const std::uint64_t next = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // When the multiplication wrapped, dividing `next` by the base no longer gives back `value`.
    if (next / static_cast<std::uint64_t>(base) != value) return std::nullopt;  // overflow
    value = next;
  }
  return value;
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    // Any signal not listed is named generically, so the event still has a type.
    default: return "signal";
  }
}

const char* signalDescription(int signal) {
  switch (signal) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating-point exception";
    case SIGABRT: return "Aborted";
    default: return "Fatal signal";
  }
}

std::string hexAddress(std::uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

// RFC 3339 in UTC with microseconds, the form the envelope's timestamps take.
std::string rfc3339(std::int64_t seconds, std::int32_t nanoseconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[96];
  // Microseconds come from truncating the nanoseconds: seconds 0 with 123456789 ns give
  // "1970-01-01T00:00:00.123456Z".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(nanoseconds / 1000));
  return text;
}

// The identifier symbol servers index ELF files by: the first 16 bytes of
// the build ID read as a little-endian GUID.
std::string debugId(const std::string& buildId) {
  unsigned char bytes[16] = {};
  // Only whole digit pairs are read; a build ID shorter than 32 digits leaves the remaining bytes
  // zero.
  for (std::size_t i = 0; i < 16 && 2 * i + 1 < buildId.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(std::stoi(buildId.substr(2 * i, 2), nullptr, 16));
  }
  // The first three groups are reversed in place. Bytes 01 02 03 04 05 06 07 08 09 0a … give
  // "04030201-0605-0807-090a-…".
  std::swap(bytes[0], bytes[3]);
  std::swap(bytes[1], bytes[2]);
  std::swap(bytes[4], bytes[5]);
  std::swap(bytes[6], bytes[7]);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back("0123456789abcdef"[bytes[i] >> 4]);
    id.push_back("0123456789abcdef"[bytes[i] & 0xf]);
  }
  return id;
}

std::string sanitizedLine(std::string_view value) {
  std::string line(value);
  for (char& c : line) {
    // DEL is replaced as well as the control bytes, so a value can never start a new line in the
    // spool file.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return line;
}

}  // namespace

std::string reportHeader(const Report& report) {
  // The event ID is written as it stands; parseReport accepts it only as 32 lowercase hexadecimal
  // digits.
  std::string header = "quillmere-crash 1\nevent " + report.eventId + "\nprogram " + sanitizedLine(report.program) +
                       "\nsigning " + sanitizedLine(report.signingIdentifier) + "\n";
  const std::pair<const char*, const std::string*> optionalLines[] = {
      {"release", &report.release},
      {"os-name", &report.osName},
      {"os-version", &report.osVersion},
      {"kernel", &report.kernelVersion},
  };
  for (const auto& [key, value] : optionalLines) {
    // Empty values get no line at all, and parseReport leaves absent keys empty, so a round trip
    // keeps them empty.
    if (value->empty()) continue;
    header += key;
    header += ' ';
    header += sanitizedLine(*value);
    header += '\n';
  }
  return header;
}

std::optional<Report> parseReport(std::string_view text) {
  Report report;
  bool sawMagic = false, sawEvent = false, sawProgram = false, sawSignal = false, sawTime = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Every line, the last included, must end in a newline; a file without one is treated as
    // incomplete.
    if (end == std::string_view::npos) return std::nullopt;  // cut short while being written
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    // A line with no space has the whole line as key and an empty value.
    const std::string_view value = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);

    // The first line must be exactly "quillmere-crash 1"; any other first line rejects the file.
    if (!sawMagic) {
      if (key != "quillmere-crash" || value != "1") return std::nullopt;
      sawMagic = true;
    } else if (key == "event") {
      if (value.size() != 32 || value.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        return std::nullopt;
      }
      // A repeated key replaces the earlier value. Only "image" and "frame" lines accumulate.
      report.eventId = std::string(value);
      sawEvent = true;
    } else if (key == "program") {
      report.program = std::string(value);
      sawProgram = true;
    } else if (key == "signing") {
      report.signingIdentifier = std::string(value);
    } else if (key == "release") {
      report.release = std::string(value);
    } else if (key == "os-name") {
      report.osName = std::string(value);
    } else if (key == "os-version") {
      report.osVersion = std::string(value);
    } else if (key == "kernel") {
      report.kernelVersion = std::string(value);
    } else if (key == "signal") {
      const auto number = parseUnsigned(value, 10);
      // Only 1 through 64 are accepted as signal numbers.
      if (!number || *number == 0 || *number > 64) return std::nullopt;
      report.signal = static_cast<int>(*number);
      sawSignal = true;
    } else if (key == "time") {
      const auto dot = value.find('.');
      // The fraction must be exactly 9 digits: "12.5" is rejected, "12.500000000" is accepted.
      if (dot == std::string_view::npos || value.size() - dot - 1 != 9) return std::nullopt;
      const auto seconds = parseUnsigned(value.substr(0, dot), 10);
      const auto nanos = parseUnsigned(value.substr(dot + 1), 10);
      if (!seconds || !nanos || *seconds > (1ULL << 40) || *nanos > 999999999) return std::nullopt;
      report.seconds = static_cast<std::int64_t>(*seconds);
      report.nanoseconds = static_cast<std::int32_t>(*nanos);
      sawTime = true;
    } else if (key == "image") {
      // "0x<address> 0x<size> <build ID or -> <path>"; the path may hold spaces.
      Image image;
      std::string_view rest = value;
      std::string_view fields[3];
      // Three space-separated fields are split off, and whatever follows the third space is the
      // path, spaces included.
      for (auto& field : fields) {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        field = rest.substr(0, space);
        rest.remove_prefix(space + 1);
      }
      if (fields[0].substr(0, 2) != "0x" || fields[1].substr(0, 2) != "0x") return std::nullopt;
      const auto address = parseUnsigned(fields[0].substr(2), 16);
      const auto size = parseUnsigned(fields[1].substr(2), 16);
      // A line whose path is empty is rejected.
      if (!address || !size || rest.empty()) return std::nullopt;
      if (fields[2] != "-") {
        if (fields[2].find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
        image.buildId = std::string(fields[2]);
      }
      image.address = *address;
      image.size = *size;
      image.path = std::string(rest);
      report.images.push_back(std::move(image));
    } else if (key == "frame") {
      // At least one digit must follow "0x".
      if (value.size() < 3 || value.substr(0, 2) != "0x") return std::nullopt;
      const auto address = parseUnsigned(value.substr(2), 16);
      if (!address) return std::nullopt;
      report.frames.push_back(*address);
    }
    // Unknown keys are skipped, so a later client version can add lines.
  }
  // Absent "signing", "release", "os-name", "os-version" and "kernel" lines leave those fields
  // empty; only these five lines are required.
  if (!sawMagic || !sawEvent || !sawProgram || !sawSignal || !sawTime) return std::nullopt;
  return report;
}

std::string makeEnvelope(const Report& report, const Endpoint& endpoint) {
  using nlohmann::json;

  // Frames go outermost first, as the event format orders a stack trace.
  json frames = json::array();
  for (auto it = report.frames.rbegin(); it != report.frames.rend(); ++it) {
    frames.push_back({{"instruction_addr", hexAddress(*it)}});
  }

  json exception = {
      {"type", signalName(report.signal)},
      {"value", signalDescription(report.signal)},
      {"mechanism",
       {{"type", "signalhandler"},
        {"handled", false},
        {"meta", {{"signal", {{"number", report.signal}, {"name", signalName(report.signal)}}}}}}},
  };
  // An event with no frames carries no stacktrace member.
  if (!frames.empty()) exception["stacktrace"] = {{"frames", frames}};

  json images = json::array();
  for (const auto& image : report.images) {
    json entry = {{"type", "elf"},
                  {"code_file", image.path},
                  {"image_addr", hexAddress(image.address)},
                  {"image_size", image.size}};
    // Without a build ID the image carries neither code_id nor debug_id.
    if (!image.buildId.empty()) {
      entry["code_id"] = image.buildId;
      entry["debug_id"] = debugId(image.buildId);
    }
    images.push_back(std::move(entry));
  }

  // A report written before these were recorded still says which kind of
  // system it came from.
  json os = {{"name", report.osName.empty() ? std::string("Linux") : report.osName}};
  if (!report.osVersion.empty()) os["version"] = report.osVersion;
  if (!report.kernelVersion.empty()) os["kernel_version"] = report.kernelVersion;

  json event = {
      {"event_id", report.eventId},
      {"timestamp", rfc3339(report.seconds, report.nanoseconds)},
      {"platform", "native"},
      {"level", "fatal"},
      {"sdk", {{"name", kClientName}, {"version", kClientVersion}}},
      {"tags", {{"program", report.program}, {"signing_identifier", report.signingIdentifier}}},
      {"contexts", {{"os", os}}},
      {"exception", {{"values", json::array({exception})}}},
  };
  if (!report.release.empty()) event["release"] = report.release;
  if (!images.empty()) event["debug_meta"] = {{"images", images}};
  // The replace handler puts U+FFFD in place of invalid UTF-8 in paths or names, so dumping does
  // not throw.
  const std::string payload = event.dump(-1, ' ', false, json::error_handler_t::replace);

  const json header = {
      {"event_id", report.eventId},
      {"dsn", endpoint.scheme + "://" + endpoint.publicKey + "@" + endpoint.host +
                  (endpoint.port.empty() ? "" : ":" + endpoint.port) + "/" + endpoint.projectId},
  };
  // The length is the payload's size in bytes, after any replacement, which the item header must
  // match.
  const json itemHeader = {{"type", "event"}, {"length", payload.size()}};

  // The envelope header, item header and payload are each one line, in that order.
  return header.dump() + "\n" + itemHeader.dump() + "\n" + payload + "\n";
}

std::string clientIdentifier() { return std::string(kClientName) + "/" + kClientVersion; }

std::string authHeaderValue(const Endpoint& endpoint) {
  return "Sentry sentry_version=7, sentry_client=" + clientIdentifier() + ", sentry_key=" + endpoint.publicKey;
}

}  // namespace quillmere::crash
