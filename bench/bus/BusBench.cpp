// The installer through the bus, on a private bus that starts the build's
// service on demand. HOME is the folder given (its Library holds the packs).
//
//   quillmere_bench_bus rebuild HOME RUNS   one call to start the service, then
//                                           RUNS calls of RecreateSymlinks, each
//                                           printed as "run_ms <ms>"
//   quillmere_bench_bus cold HOME RUNS      RUNS times: a call to a service that
//                                           is not running, to its reply, printed
//                                           as "cold_ms <ms>"; the service is
//                                           stopped after each
//   quillmere_bench_bus strace HOME OUT     the strace -c summary (file and
//                                           descriptor calls) of the running
//                                           service during one call, into OUT
//
// This program is signed as the main application, so the service serves it.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/PrivateBus.h"

namespace {

using quillmere::testing::PrivateBus;
constexpr const char* kBusName = "io.quillmere.Quillmere.Installer";

// One RecreateSymlinks call; milliseconds from the call to the reply.
double recreateSymlinks(PrivateBus& bus) {
  const auto start = std::chrono::steady_clock::now();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.connection(), kBusName, "/io/quillmere/Quillmere/Installer",
                                                "io.quillmere.QuillmereInstallerProtocol", "RecreateSymlinks", nullptr,
                                                G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, &error);
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  if (reply == nullptr) {
    std::fprintf(stderr, "call failed: %s\n", error->message);
    std::exit(1);
  }
  GVariant* map = g_variant_get_child_value(reply, 0);
  if (g_variant_n_children(map) != 0) {
    gchar* text = g_variant_print(map, FALSE);
    std::fprintf(stderr, "rebuild failed: %s\n", text);
    std::exit(1);
  }
  g_variant_unref(map);
  g_variant_unref(reply);
  return elapsed.count();
}

void stopService(PrivateBus& bus) {
  pid_t pid = bus.ownerOf(kBusName);
  if (pid == 0) return;
  ::kill(pid, SIGTERM);
  while (bus.ownerOf(kBusName) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool traced(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s rebuild|cold HOME RUNS | strace HOME OUT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string home = argv[2];
  PrivateBus bus(QUILLMERE_BENCH_SERVICE_FOLDER);
  bus.setActivationHome(home);
  if (mode == "rebuild") {
    const int runs = std::atoi(argv[3]);
    if (runs > 0) recreateSymlinks(bus);  // starts the service
    for (int run = 0; run < runs; ++run) std::printf("run_ms %.3f\n", recreateSymlinks(bus));
  } else if (mode == "cold") {
    const int runs = std::atoi(argv[3]);
    for (int run = 0; run < runs; ++run) {
      std::printf("cold_ms %.3f\n", recreateSymlinks(bus));
      stopService(bus);
    }
  } else if (mode == "strace") {
    recreateSymlinks(bus);
    const pid_t service = bus.ownerOf(kBusName);
    const std::string pid = std::to_string(service);
    pid_t tracer = ::fork();
    if (tracer == 0) {
      ::execlp("strace", "strace", "-f", "-c", "-e", "trace=%file,%desc", "-o", argv[3], "-p", pid.c_str(), nullptr);
      ::_exit(127);
    }
    // Every thread of the service is traced once the main one is (strace -f
    // attaches to all of them).
    while (!traced(service)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    recreateSymlinks(bus);
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
