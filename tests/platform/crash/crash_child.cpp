// quillmere_crash_child <endpoint> <action>
//   segv | bus | ill | fpe | abrt   start the client, then die of that signal
//   send                            start the client and wait until the spool
//                                   is empty (at most 20 s), then close
//   idle                            start the client, give its sender time to
//                                   run, close; exit 0, or 4 if libcurl is
//                                   loaded by then
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/crash/CrashReporter.h"

namespace crash = quillmere::crash;

namespace {

// The faults are made for real; the sanitizers must not turn them into
// reports of their own first.
__attribute__((noinline, no_sanitize("address", "undefined"))) void segmentationFault() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void busError() {
  // Touching a page of a shared mapping beyond the end of its (empty) file.
  char name[] = "/tmp/quillmere-crash-bus-XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  page[0] = 1;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void illegalInstruction() {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("ud2");
#else
  std::raise(SIGILL);
#endif
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void floatingPointError() {
  // Both operands unknown to the compiler, so a real division is made.
  volatile int numerator = 1, zero = 0;
  volatile int result = numerator / zero;
  (void)result;
}

bool spoolHasReports() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(crash::spoolFolder(), ec)) {
    if (entry.path().extension() == ".crash") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);

  const std::string endpoint = argv[1];
  const std::string action = argv[2];
  crash::start([&](crash::Options& options) {
    options.endpoint = endpoint;
    options.automaticSessionTracking = false;
    options.appHangDetection = false;
  });

  if (action == "segv") segmentationFault();
  if (action == "bus") busError();
  if (action == "ill") illegalInstruction();
  if (action == "fpe") floatingPointError();
  if (action == "abrt") std::abort();
  if (action == "send") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (spoolHasReports() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    crash::close();
    return 0;
  }
  if (action == "idle") {
    // Nothing observable tells when a sender that sends nothing is done, so
    // it gets a moment; close() then waits for a run still going.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    crash::close();
    return ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) ? 4 : 0;
  }
  return 3;  // a crash that did not happen
}
