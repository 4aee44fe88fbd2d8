// A crash report as it waits in the spool folder, and the message that
// carries it to the endpoint.
//
// The spool file is plain text, one "<key> <value>" per line, because it is
// written from inside a signal handler:
//   quillmere-crash 1
//   event <32 lowercase hexadecimal digits>
//   program <file name of the executable>
//   signing <signing identifier, may be empty>
//   signal <number>
//   time <seconds>.<nanoseconds, 9 digits>   (Unix time)
//   frame 0x<return address>                 (innermost first, repeated)
//   image 0x<load address> 0x<size> <build ID or -> <path>   (repeated)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crash/Endpoint.h"

namespace quillmere::crash {

struct Image {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::string buildId;  // lowercase hex; empty when the file has none
  std::string path;
};

struct Report {
  std::string eventId;
  std::string program;
  std::string signingIdentifier;
  int signal = 0;
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  std::vector<std::uint64_t> frames;  // innermost first
  std::vector<Image> images;
};

// Reads a spool file's text; none when it is not a complete report.
std::optional<Report> parseReport(std::string_view text);

// The body of the HTTP request that delivers a report: an envelope with one
// event item.
std::string makeEnvelope(const Report& report, const Endpoint& endpoint);

// The value of the authentication header for an endpoint.
std::string authHeaderValue(const Endpoint& endpoint);

// The client's name and version, as it introduces itself to the endpoint.
inline constexpr const char* kClientName = "quillmere-crash/1.0";

}  // namespace quillmere::crash
