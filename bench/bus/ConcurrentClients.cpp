// Concurrent clients of the installer through a private bus that starts the
// build's service on demand. HOME is the folder given; its Library should
// hold packs (bench/links' generator makes them). The Dictionary app's
// container folder is made a file there, so that every probe answers 2 and
// ends the service that answered it.
//
//   quillmere_bench_bus_clients HOME CLIENTS CALLS PROBE_EVERY [bus-name|connection-per-call|proxy]
//
// CLIENTS threads make CALLS calls each, one after the other: every
// PROBE_EVERY-th call (counted from a different start in each client) is
// CheckProtectedFilesAccess, the others RecreateSymlinks. A client calls the
// bus name on one connection of its own (bus-name, the default), or on a new
// connection per call (connection-per-call), or through a GDBusProxy, which
// sends to the unique name of the owner it last heard of (proxy). Prints one
// line per kind of outcome ("outcome <count> <what>") and a summary line:
//   calls <n> replies <n> installer_errors <n> bus_errors <n> no_reply <n> service_unknown <n> seconds <s>
//
// This program is signed as the main application, so the service serves it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/installer/ConcurrentClients.h"
#include "tests/support/PrivateBus.h"

namespace {

namespace fs = std::filesystem;
using quillmere::installer::testing::ClientKind;
using quillmere::testing::PrivateBus;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOME CLIENTS CALLS PROBE_EVERY [bus-name|connection-per-call|proxy]\n", argv[0]);
    return 2;
  }
  const fs::path home = argv[1];
  const int clients = std::atoi(argv[2]);
  const int calls = std::atoi(argv[3]);
  const int probeEvery = std::atoi(argv[4]);
  const std::string kindName = argc > 5 ? argv[5] : "bus-name";
  const ClientKind kind = kindName == "proxy"                 ? ClientKind::Proxy
                          : kindName == "connection-per-call" ? ClientKind::ConnectionPerCall
                                                              : ClientKind::BusName;
  // The container folder a file: it cannot be listed, so the probe answers 2.
  const fs::path container = home / "Library/Containers/com.apple.Dictionary/Data/Library";
  fs::create_directories(container.parent_path());
  std::error_code ignored;
  fs::remove_all(container, ignored);
  std::ofstream(container) << "a file";

  PrivateBus bus(QUILLMERE_BENCH_SERVICE_FOLDER);
  bus.setActivationHome(home.string());
  const auto start = std::chrono::steady_clock::now();
  const quillmere::installer::testing::Outcomes outcomes =
      quillmere::installer::testing::runConcurrentClients(bus.address(), clients, calls, probeEvery, kind);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  int total = 0, replies = 0, installerErrors = 0, busErrors = 0, noReply = 0, serviceUnknown = 0;
  for (const auto& [what, count] : outcomes) {
    std::printf("outcome %d %s\n", count, what.c_str());
    total += count;
    if (contains(what, " failed: ")) {
      busErrors += count;
      if (contains(what, "org.freedesktop.DBus.Error.NoReply")) noReply += count;
      if (contains(what, "org.freedesktop.DBus.Error.ServiceUnknown")) serviceUnknown += count;
    } else {
      replies += count;
      if (what != "no error" && !what.starts_with("status ")) installerErrors += count;
    }
  }
  std::printf("calls %d replies %d installer_errors %d bus_errors %d no_reply %d service_unknown %d seconds %.2f\n",
              total, replies, installerErrors, busErrors, noReply, serviceUnknown, elapsed.count());
  return 0;
}
