#include "platform/crash/CrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "platform/crash/Endpoint.h"
#include "platform/crash/Images.h"
#include "platform/crash/OperatingSystem.h"
#include "platform/crash/Report.h"
#include "platform/crash/Sender.h"
#include "platform/crash/Spool.h"
#include "platform/foundation/Descriptor.h"
#include "platform/foundation/WriteAll.h"
#include "platform/xpc/CodeSigning.h"
#include "quillmere/BuildSettings.h"

namespace quillmere::crash {
namespace {

namespace fs = std::filesystem;

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 128;
constexpr std::size_t kAltStackMinimum = 64 * 1024;
constexpr auto kCloseTimeout = std::chrono::seconds(2);

// ---- State the signal handler reads. It is prepared by start() before the
// handlers go in, and never changed while they are installed.
std::atomic<int> gSpoolFd{-1};  // the spool folder, as checked at start
char gHeader[2048];  // the report's fixed lines, ready to write
std::size_t gHeaderLength = 0;
char gImages[32 * 1024];  // the loaded images at start, ready to write
std::size_t gImagesLength = 0;
struct sigaction gPrevious[kFatalSignals.size()];
std::atomic<bool> gHandlersInstalled{false};
std::atomic_flag gCrashing = ATOMIC_FLAG_INIT;

// ---- State of the client, under gMutex.
std::mutex gMutex;
Options gOptions;
bool gEnabled = false;
Descriptor gSpool;  // owns gSpoolFd
std::unique_ptr<BackgroundSender> gSender;
void* gAltStack = nullptr;
std::size_t gAltStackSize = 0;
bool gAltStackOurs = false;  // this client set the alternate stack of the thread that started it
stack_t gPreviousAltStack{};

// ---- Async-signal-safe helpers: no allocation, no locks, no stdio.

struct Buffer {
  char* data;
  std::size_t capacity;
  std::size_t length = 0;

  void append(const char* text, std::size_t n) {
    if (n > capacity - length) n = capacity - length;
    std::memcpy(data + length, text, n);
    length += n;
  }
  void append(const char* text) { append(text, std::strlen(text)); }
  void appendUnsigned(std::uint64_t value, unsigned base, int minDigits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0 && n < 24);
    while (n < minDigits && n < 24) digits[n++] = '0';
    while (n > 0) append(&digits[--n], 1);
  }
};


std::uintptr_t faultingAddress(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// Writes "<seconds>-<pid>.crash" into the spool folder through a ".tmp"
// name, so that the sender never sees half a report.
void writeReport(int signal, void* context) {
  const int folder = gSpoolFd.load();
  if (folder < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);

  char nameText[64];
  Buffer name{nameText, sizeof nameText - 1};
  name.appendUnsigned(static_cast<std::uint64_t>(now.tv_sec), 10);
  name.append("-");
  name.appendUnsigned(static_cast<std::uint64_t>(::getpid()), 10);
  name.append(".crash");
  char finalName[sizeof nameText];
  std::memcpy(finalName, name.data, name.length);
  finalName[name.length] = '\0';
  name.append(".tmp");
  name.data[name.length] = '\0';

  // backtrace() was called once at start, so the unwinder is loaded and this
  // call neither loads a library nor allocates.
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  // Drop the handler's own frames: start at the instruction that faulted,
  // when it is found among them.
  int first = 0;
  if (const std::uintptr_t pc = faultingAddress(context); pc != 0) {
    for (int i = 0; i < count; ++i) {
      if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
        first = i;
        break;
      }
    }
  }

  static char body[kMaxFrames * 24 + 128];
  Buffer text{body, sizeof body};
  text.append("signal ");
  text.appendUnsigned(static_cast<std::uint64_t>(signal), 10);
  text.append("\ntime ");
  text.appendUnsigned(static_cast<std::uint64_t>(now.tv_sec), 10);
  text.append(".");
  text.appendUnsigned(static_cast<std::uint64_t>(now.tv_nsec), 10, 9);
  text.append("\n");
  for (int i = first; i < count; ++i) {
    text.append("frame 0x");
    text.appendUnsigned(reinterpret_cast<std::uintptr_t>(frames[i]), 16);
    text.append("\n");
  }

  // A link planted under the temporary name is not followed.
  const int fd = ::openat(folder, name.data, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = writeAll(fd, gHeader, gHeaderLength) && writeAll(fd, text.data, text.length) &&
                  writeAll(fd, gImages, gImagesLength);
  ::close(fd);
  if (ok) {
    ::renameat(folder, name.data, folder, finalName);
  } else {
    ::unlinkat(folder, name.data, 0);
  }
}

std::size_t signalIndex(int signal) {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signal) return i;
  }
  return 0;
}

extern "C" void onFatalSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (!gCrashing.test_and_set()) {
    writeReport(signal, context);
  } else {
    // Another thread is writing its report; give it time to finish and take
    // the process down.
    timespec pause{2, 0};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  // Hand the signal to whoever had it before, so the process ends as it
  // would have without this client (or that handler gets its turn).
  ::sigaction(signal, &gPrevious[signalIndex(signal)], nullptr);
  if (info == nullptr || info->si_code <= 0) {
    // Sent by a process or by abort(): send it again. It is blocked while
    // this handler runs and is delivered as the handler returns.
    ::raise(signal);
  }
  // A fault made by an instruction happens again when the handler returns,
  // with its own details (the faulting address), which a previous handler
  // may want to see.
  errno = savedErrno;
}

// ---- Setup, outside any signal.

std::string newEventId() {
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = random();
    for (int shift = 28; shift >= 0; shift -= 4) id.push_back("0123456789abcdef"[(word >> shift) & 0xf]);
  }
  return id;
}

std::string ownSigningIdentifier() {
  const auto information = xpc::signingInformationOfExecutable("/proc/self/exe");
  return information && information->identifier ? *information->identifier : std::string();
}

std::string programName() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  return "unknown";
}

bool prepareReportState(const std::string& program) {
  Report facts;
  facts.eventId = newEventId();
  facts.program = program;
  facts.signingIdentifier = ownSigningIdentifier();
  facts.release = std::string("quillmere@") + build::kVersion;
  const OperatingSystem os = currentOperatingSystem();
  facts.osName = os.name;
  facts.osVersion = os.version;
  facts.kernelVersion = os.kernelVersion;
  const std::string header = reportHeader(facts);
  if (header.size() > sizeof gHeader) return false;
  std::memcpy(gHeader, header.data(), header.size());
  gHeaderLength = header.size();

  // Libraries loaded later (plug-ins) are not listed; whole lines only.
  std::string images = describeLoadedImages();
  if (images.size() > sizeof gImages) {
    images.resize(sizeof gImages);
    images.resize(images.rfind('\n') + 1);
  }
  std::memcpy(gImages, images.data(), images.size());
  gImagesLength = images.size();
  return true;
}

void setAlternateStack() {
  if (!gAltStack) {
    const long systemMinimum = ::sysconf(_SC_SIGSTKSZ);
    gAltStackSize = std::max<std::size_t>(kAltStackMinimum, systemMinimum > 0 ? 4 * systemMinimum : 0);
    void* memory = ::mmap(nullptr, gAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Kept for the life of the process: a thread may still have it set.
    if (memory == MAP_FAILED) return;
    gAltStack = memory;
  }
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= gAltStackSize) return;  // one that serves already
  stack_t ours{};
  ours.ss_sp = gAltStack;
  ours.ss_size = gAltStackSize;
  ours.ss_flags = 0;
  if (::sigaltstack(&ours, &gPreviousAltStack) == 0) gAltStackOurs = true;
}

void restoreAlternateStack() {
  if (!gAltStackOurs) return;
  stack_t current{};
  // Only the thread that set it can change it back.
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == gAltStack && !(current.ss_flags & SS_ONSTACK)) {
    ::sigaltstack(&gPreviousAltStack, nullptr);
  }
  gAltStackOurs = false;
}

void installHandlers() {
  // The first backtrace() loads the unwinder (a library load and an
  // allocation); done here, a crash never pays for it.
  void* warmUp[2];
  ::backtrace(warmUp, 2);

  setAlternateStack();
  gCrashing.clear();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &gPrevious[i]);
  }
  gHandlersInstalled = true;
}

void removeHandlers() {
  if (!gHandlersInstalled.exchange(false)) return;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    // Leave a handler that someone installed after us alone.
    struct sigaction current {};
    if (::sigaction(kFatalSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
        current.sa_sigaction == onFatalSignal) {
      ::sigaction(kFatalSignals[i], &gPrevious[i], nullptr);
    }
  }
  restoreAlternateStack();
}

void closeLocked() {
  removeHandlers();
  gSpoolFd = -1;
  gSpool = Descriptor();
  if (gSender) {
    gSender->finish(kCloseTimeout);
    gSender.reset();
  }
  gEnabled = false;
}

fs::path cacheHome() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".cache";
  return {};
}

}  // namespace

fs::path spoolFolder() {
  const fs::path cache = cacheHome();
  return cache.empty() ? fs::path() : spoolFolderPath(cache, programName());
}

void start(const std::function<void(Options&)>& configure) {
  // The step runs before the client's lock is taken, so a step that asks
  // the client something cannot deadlock.
  Options options;
  if (configure) configure(options);

  std::lock_guard lock(gMutex);
  closeLocked();
  gOptions = options;

  const auto endpoint = parseEndpoint(options.endpoint);
  if (!endpoint) return;  // empty or malformed: reporting stays off

  const fs::path cache = cacheHome();
  if (cache.empty()) return;
  const std::string program = programName();
  Descriptor folder = openSpoolFolder(cache, program);
  if (!folder.valid()) return;
  Descriptor senderFolder(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!senderFolder.valid() || !prepareReportState(program)) return;

  gSpool = std::move(folder);
  gSpoolFd = gSpool.get();
  installHandlers();
  gEnabled = true;

  gSender = std::make_unique<BackgroundSender>(*endpoint, std::move(senderFolder));
}

void close() {
  std::lock_guard lock(gMutex);
  closeLocked();
}

bool isEnabled() {
  std::lock_guard lock(gMutex);
  return gEnabled;
}

Options currentOptions() {
  std::lock_guard lock(gMutex);
  return gOptions;
}

}  // namespace quillmere::crash
