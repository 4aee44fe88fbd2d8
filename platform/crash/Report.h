// A crash report as it waits in the spool folder, and the message that
// carries it to the endpoint.
//
// The spool file is plain text, one "<key> <value>" per line, because it is
// written from inside a signal handler:
//   quillmere-crash 1
//   event <32 lowercase hexadecimal digits>
//   program <file name of the executable>
//   signing <signing identifier, may be empty>
//   release <project>@<version>               (of the program that crashed)
//   os-name <name of the system>              (these three may be absent)
//   os-version <version of the system>
//   kernel <release of the kernel>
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
#include "quillmere/BuildSettings.h"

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
  // What tells crashes of one version or system from another's: known at
  // start, written ahead of the crash, so a report sent after an upgrade
  // still names what crashed.
  std::string release;
  std::string osName;
  std::string osVersion;
  std::string kernelVersion;
  int signal = 0;
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  std::vector<std::uint64_t> frames;  // innermost first
  std::vector<Image> images;
};

// The lines a report starts with, up to and without "signal": everything
// known before a crash. Control characters in a value become '?'.
std::string reportHeader(const Report& report);

// Reads a spool file's text; none when it is not a complete report.
std::optional<Report> parseReport(std::string_view text);

// The body of the HTTP request that delivers a report: an envelope with one
// event item.
std::string makeEnvelope(const Report& report, const Endpoint& endpoint);

// The value of the authentication header for an endpoint.
std::string authHeaderValue(const Endpoint& endpoint);

// The client's name and version, as it introduces itself to the endpoint.
// It is built with the programs, so it shares their version.
inline constexpr const char* kClientName = "quillmere-crash";
inline constexpr const char* kClientVersion = build::kVersion;

// "<client name>/<client version>", as the request headers carry it.
std::string clientIdentifier();

}  // namespace quillmere::crash
