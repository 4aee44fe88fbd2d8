/*
 * Tests a crash reporter that writes a text report into a per-program spool folder when a fatal
 * signal arrives, and that later sends the spooled reports as envelopes over HTTP. Most tests
 * crash a separate child program through runChild and inspect its spool under XDG_CACHE_HOME.
 * Others call sendPendingReports directly against a LoopbackServer, whose reply status or silence
 * the test sets, and read the SendSummary counts. The fixture calls close() after each test. Other
 * checks cover how start and close change the fatal signals' dispositions, that endpoints are
 * rejected, and that spool folders which are links or belong to someone else are left untouched.
 */
#include "platform/crash/CrashReporter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LoopbackServer.h"
#include "platform/crash/Report.h"
#include "platform/crash/Sender.h"
#include "platform/crash/Spool.h"
#include "platform/foundation/Descriptor.h"
#include "quillmere/BuildSettings.h"
#include "tests/support/TempHome.h"

extern char** environ;

namespace quillmere::crash {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::LoopbackServer;
using quillmere::testing::readFile;
using quillmere::testing::TempHome;
using quillmere::testing::writeFile;
using ::testing::HasSubstr;

// The key part of every test endpoint; requests must carry it in their auth header, and the "send"
// run must not print it.
constexpr const char* kKey = "4d1c9a0b7e3f25688a1b2c3d4e5f6071";
// The signals whose dispositions the tests compare before and after start and close; Dispositions
// keeps them in this order.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The key is the user part, the host is loopback with the server's port, and the path is project
// 42; the tests expect posts to /api/42/envelope/.
std::string endpointFor(const LoopbackServer& server) {
  return std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
}

// The child's reports land in a folder named after the program, under quillmere/crash in the cache
// folder.
fs::path childSpool() {
  return fs::path(std::getenv("XDG_CACHE_HOME")) / "quillmere" / "crash" / "quillmere_crash_child";
}

std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing folder sets ec instead of throwing and gives an empty list, so a removed spool
  // counts as no files.
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  return files;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& file : filesIn(folder)) names.insert(file.filename().string());
  return names;
}

// sendPendingReports takes the spool as an open directory descriptor; the Descriptor's get() is
// what gets passed.
Descriptor openFolder(const fs::path& folder) {
  return Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A complete report, as a client of this version writes it when it knows
// nothing of the system.
std::string minimalReport(int index = 0) {
  char event[33];
  // Index 5 gives 31 zeros followed by 5, so each index yields its own 32-digit hex event id.
  std::snprintf(event, sizeof event, "%032x", index);
  return std::string("quillmere-crash 1\nevent ") + event +
         "\nprogram p\nsigning \nsignal 11\ntime 1.000000000\nframe 0x1\n";
}

// Sets a file's modification time to `age` before now.
void makeOlder(const fs::path& file, std::chrono::seconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // times[0] is the access time, set to now; times[1] is the modification time, age seconds
  // earlier with zero nanoseconds.
  const timespec times[2] = {now, {now.tv_sec - static_cast<time_t>(age.count()), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// One field of /etc/os-release, unquoted; empty when it is not there.
std::string osReleaseField(const std::string& key) {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    // Drops the first and last characters when the value starts with a quote: VERSION_ID="12"
    // gives 12.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

struct ChildResult {
  int status = -1;     // as waitpid gives it
  std::string output;  // standard output and error together
};

// Runs the child program. The sanitizers keep their hands off the fatal
// signals in the child, so it dies of them as a program built without them
// would.
ChildResult runChild(const std::string& endpoint, const std::string& action, const std::string& extraEnvironment = {}) {
  std::vector<std::string> environment;
  if (!extraEnvironment.empty()) environment.push_back(extraEnvironment);
  for (char** e = environ; *e; ++e) {
    // Inherited sanitizer options are dropped so that the ones added below are the only ones; 13
    // and 14 are the lengths of the prefixes.
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "UBSAN_OPTIONS=", 14) != 0 &&
        std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0) {
      environment.emplace_back(*e);
    }
  }
  environment.emplace_back(
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
      "detect_leaks=0");
  environment.emplace_back("UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
  environment.emplace_back("TSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = QUILLMERE_CRASH_CHILD;
  std::string endpointArg = endpoint, actionArg = action;
  char* argv[] = {program.data(), endpointArg.data(), actionArg.data(), nullptr};
  const fs::path outputFile = fs::path(std::getenv("HOME")) / "child-output.txt";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Output goes to a file read after the child ends, so nothing has to read while the child runs;
  // standard error is then pointed at the same file.
  posix_spawn_file_actions_addopen(&files, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  ChildResult result;
  pid_t pid = 0;
  // No spawn attributes, so the child inherits this process's signal mask and ignored signals.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  // If the spawn fails, status stays -1 and output stays empty.
  if (spawned != 0) return result;
  // Repeats the wait only when a signal interrupted it.
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  result.output = quillmere::testing::readFile(outputFile);
  return result;
}

struct Dispositions {
  // One saved action per entry of kFatalSignals, at the same index.
  struct sigaction actions[std::size(kFatalSignals)];
};

Dispositions currentDispositions() {
  Dispositions d{};
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], nullptr, &d.actions[i]);
  return d;
}

void expectSameDispositions(const Dispositions& a, const Dispositions& b) {
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    SCOPED_TRACE(kFatalSignals[i]);
    // The same handler must be installed on both sides, compared by address.
    EXPECT_EQ(reinterpret_cast<void*>(a.actions[i].sa_sigaction), reinterpret_cast<void*>(b.actions[i].sa_sigaction));
    // The C library adds its own restorer flag (0x04000000, not in its
    // public headers) whenever an action is set.
    constexpr int kRestorer = 0x04000000;
    EXPECT_EQ(a.actions[i].sa_flags & ~kRestorer, b.actions[i].sa_flags & ~kRestorer);
  }
}

class CrashReporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback only: no proxy may stand between the client and the test's server.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }
  // Closing after every test keeps a test that stopped midway after start from leaving reporting
  // on for the next.
  void TearDown() override { close(); }

  // Crashes the child with SIGSEGV and returns the one report it left.
  fs::path crashOnce() {
    // The segv action must kill the child by SIGSEGV and leave exactly one report in its spool.
    const auto [status, output] = runChild(endpointFor(server), "segv");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status << output;
    const auto files = filesIn(childSpool());
    EXPECT_EQ(files.size(), 1u);
    // An empty path tells callers that no report was found; they assert on it.
    return files.empty() ? fs::path() : files.front();
  }

  TempHome home;
  LoopbackServer server;
};

TEST_F(CrashReporterTest, ChildDiesOfEachSignalLeavingOneReport) {
  const struct {
    const char* action;
    int signal;
    bool faultInProgram;  // false: raised inside the C library
  } cases[] = {{"segv", SIGSEGV, true},
               {"bus", SIGBUS, true},
               {"ill", SIGILL, true},
               {"fpe", SIGFPE, true},
               {"abrt", SIGABRT, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    std::error_code ec;
    // Clears the previous case's report so that each case counts exactly one file.
    fs::remove_all(childSpool(), ec);

    const auto [status, output] = runChild(endpointFor(server), c.action);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status << output;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(output, "");  // the client writes nothing of its own

    const auto files = filesIn(childSpool());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".crash");
    const auto report = parseReport(quillmere::testing::readFile(files[0]));
    ASSERT_TRUE(report) << quillmere::testing::readFile(files[0]);
    EXPECT_EQ(report->signal, c.signal);
    EXPECT_EQ(report->program, "quillmere_crash_child");
    EXPECT_EQ(report->signingIdentifier, "io.quillmere.CrashChild");
    // The stack starts where the fault happened, not in the handler, and the
    // loaded images let a reader place the addresses.
    ASSERT_FALSE(report->frames.empty());
    ASSERT_FALSE(report->images.empty());
    // The first image is expected to be the program itself, and its address range defines
    // inProgram.
    const Image& program = report->images.front();
    EXPECT_EQ(fs::path(program.path).filename(), "quillmere_crash_child");
    EXPECT_FALSE(program.buildId.empty());
    const auto inProgram = [&](std::uint64_t address) {
      return address >= program.address && address < program.address + program.size;
    };
    // Only the first frame's place differs between cases; the next check still requires at least
    // one frame inside the program.
    EXPECT_EQ(inProgram(report->frames.front()), c.faultInProgram);
    EXPECT_TRUE(std::any_of(report->frames.begin(), report->frames.end(), inProgram));
  }
  EXPECT_EQ(server.connections(), 0);  // nothing was pending, so nothing was sent
}

TEST_F(CrashReporterTest, DeliveryRemovesReportsAcceptedOrRefusedForGood) {
  const fs::path file = crashOnce();
  ASSERT_FALSE(file.empty());
  const std::string text = readFile(file);
  const auto report = parseReport(text);
  ASSERT_TRUE(report);
  const auto endpoint = parseEndpoint(endpointFor(server));
  ASSERT_TRUE(endpoint);
  const Descriptor folder = openFolder(childSpool());
  // Passed for both atomic flag parameters of sendPendingReports.
  const std::atomic<bool> no{false};

  // 408 and 429 mean "not now"; any other 4xx will never change.
  const struct {
    int status;
    bool kept;
  } cases[] = {{500, true}, {429, true}, {408, true}, {400, false}, {404, false}, {200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case rewrites the same report, so a case that removed it does not leave the next case
    // without one.
    writeFile(file, text);
    server.setStatus(c.status);
    const std::size_t before = server.requests().size();
    const SendSummary summary = sendPendingReports(*endpoint, folder.get(), no, no);
    // Each report is counted once: accepted for 200, rejected for 400 and 404, deferred for 500,
    // 429 and 408.
    EXPECT_EQ(summary.accepted, c.status == 200 ? 1 : 0);
    EXPECT_EQ(summary.rejected, !c.kept && c.status != 200 ? 1 : 0);
    EXPECT_EQ(summary.deferred, c.kept ? 1 : 0);
    EXPECT_EQ(fs::exists(file), c.kept);

    const auto requests = server.requests();
    // One request per call whatever the status, so a deferred report is not retried within the
    // same call.
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/42/envelope/");
    const std::string client = std::string("quillmere-crash/") + build::kVersion;
    // The auth header carries the endpoint's key and a client name built from the build version.
    EXPECT_THAT(request.headers.at("x-sentry-auth"), HasSubstr(std::string("sentry_key=") + kKey));
    EXPECT_THAT(request.headers.at("x-sentry-auth"), HasSubstr("sentry_client=" + client));
    EXPECT_EQ(request.headers.at("user-agent"), client);

    // Envelope: a header line, an item header line, the event.
    const auto firstBreak = request.body.find('\n');
    const auto secondBreak = request.body.find('\n', firstBreak + 1);
    ASSERT_NE(secondBreak, std::string::npos);
    const auto header = nlohmann::json::parse(request.body.substr(0, firstBreak));
    const auto item = nlohmann::json::parse(request.body.substr(firstBreak + 1, secondBreak - firstBreak - 1));
    const std::string payload = request.body.substr(secondBreak + 1);
    EXPECT_EQ(header["event_id"], report->eventId);
    EXPECT_EQ(item["type"], "event");
    // length counts only the event's bytes; the payload also holds the newline after it, hence the
    // + 1.
    ASSERT_EQ(item["length"].get<std::size_t>() + 1, payload.size());  // and the closing newline
    const auto event = nlohmann::json::parse(payload);
    EXPECT_EQ(event["event_id"], report->eventId);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["tags"]["program"], "quillmere_crash_child");
    EXPECT_EQ(event["tags"]["signing_identifier"], "io.quillmere.CrashChild");
    const auto& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
    EXPECT_EQ(exception["stacktrace"]["frames"].size(), report->frames.size());
    EXPECT_EQ(event["debug_meta"]["images"].size(), report->images.size());

    // What tells crashes apart: the version that crashed, the system it ran
    // on and the client that reports it.
    EXPECT_EQ(event["release"], std::string("quillmere@") + build::kVersion);
    EXPECT_EQ(event["sdk"]["name"], "quillmere-crash");
    EXPECT_EQ(event["sdk"]["version"], build::kVersion);
    const auto& os = event["contexts"]["os"];
    // The kernel release from uname must appear as kernel_version.
    utsname kernel{};
    ASSERT_EQ(::uname(&kernel), 0);
    EXPECT_EQ(os["kernel_version"], kernel.release);
    // name and version are compared with /etc/os-release only when it has them; the checks below
    // require them to be non-empty either way.
    if (const std::string name = osReleaseField("NAME"); !name.empty()) {
      EXPECT_EQ(os["name"], name);
    }
    if (const std::string version = osReleaseField("VERSION_ID"); !version.empty()) {
      EXPECT_EQ(os["version"], version);
    }
    EXPECT_FALSE(os["name"].get<std::string>().empty());
    EXPECT_FALSE(os["version"].get<std::string>().empty());
  }
  // The version checks above only have meaning with a non-empty build version.
  EXPECT_STRNE(build::kVersion, "");
}

TEST_F(CrashReporterTest, FilesThatAreNoReportsAreRemovedUnsent) {
  fs::create_directories(childSpool());
  const std::string complete = minimalReport();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"garbage.crash", "not a report at all\n"},
      {"cut-short.crash", complete.substr(0, complete.size() - 1)},
      {"no-signal.crash", "quillmere-crash 1\nevent 0123456789abcdef0123456789abcdef\nprogram p\ntime 1.000000000\n"},
      {"too-large.crash", complete + std::string(1 << 20, '#') + "\n"},
  };
  for (const auto& c : cases) writeFile(childSpool() / c.name, c.text);
  // Does not end in .crash, so it must be neither counted nor removed.
  writeFile(childSpool() / "notes.txt", "not ours");
  const auto endpoint = parseEndpoint(endpointFor(server));
  const Descriptor folder = openFolder(childSpool());
  const std::atomic<bool> no{false};

  const SendSummary summary = sendPendingReports(*endpoint, folder.get(), no, no);
  // Each of the four .crash files counts as malformed and is removed, and none of them reaches the
  // server.
  EXPECT_EQ(summary.malformed, static_cast<int>(std::size(cases)));
  EXPECT_EQ(namesIn(childSpool()), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CrashReporterTest, SpoolKeepsOnlyTheNewestReportsWithinTheAgeLimit) {
  const auto endpoint = parseEndpoint(endpointFor(server));
  const std::atomic<bool> no{false};
  server.setStatus(503);  // every report stays, so what remains is what the limits kept
  const auto day = std::chrono::seconds(24 * 3600);

  {
    SCOPED_TRACE("60 reports");
    fs::create_directories(childSpool());
    // The lower the name, the newer the report: keeping the newest is not
    // keeping the last names.
    std::set<std::string> newest;
    // Report i is 60·(i+1) seconds old: 100-1.crash is the newest at 60 s and 159-1.crash the
    // oldest at 3600 s, so the 50 newest are 100 to 149.
    for (int i = 0; i < 60; ++i) {
      const std::string name = std::to_string(100 + i) + "-1.crash";
      writeFile(childSpool() / name, minimalReport(i));
      makeOlder(childSpool() / name, std::chrono::seconds(60 * (i + 1)));
      if (i < 50) newest.insert(name);
    }
    const Descriptor folder = openFolder(childSpool());
    const SendSummary summary = sendPendingReports(*endpoint, folder.get(), no, no);
    // At most 50 reports stay: the 10 oldest are pruned, and the other 50 are sent and deferred by
    // the 503.
    EXPECT_EQ(summary.pruned, 10);
    EXPECT_EQ(summary.deferred, 50);
    EXPECT_EQ(server.requests().size(), 50u);
    EXPECT_EQ(namesIn(childSpool()), newest);
    fs::remove_all(childSpool());
  }
  {
    SCOPED_TRACE("age");
    fs::create_directories(childSpool());
    const struct {
      const char* name;
      std::chrono::seconds age;
      bool kept;
    } files[] = {
        {"1-1.crash", 31 * day, false},
        {"2-1.crash", 29 * day, true},
        {"3-1.crash.tmp", 31 * day, false},  // a report its process never finished
        {"4-1.crash.tmp", std::chrono::seconds(0), true},
    };
    std::set<std::string> kept;
    for (const auto& f : files) {
      writeFile(childSpool() / f.name, minimalReport());
      makeOlder(childSpool() / f.name, f.age);
      if (f.kept) kept.insert(f.name);
    }
    const Descriptor folder = openFolder(childSpool());
    const std::size_t before = server.requests().size();
    const SendSummary summary = sendPendingReports(*endpoint, folder.get(), no, no);
    // The two 31-day files are pruned; only 2-1.crash is sent, and the fresh .tmp file is neither
    // sent nor removed.
    EXPECT_EQ(summary.pruned, 2);
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(namesIn(childSpool()), kept);
  }
}

// Whatever stands at the spool folder's place, the client writes, sends and
// changes nothing outside a folder of its own.
TEST_F(CrashReporterTest, SpoolFolderThatIsALinkOrNotOursIsLeftAlone) {
  const fs::path cache = std::getenv("XDG_CACHE_HOME");
  // A folder of the user's own that the client must not touch.
  const fs::path elsewhere = home.path() / "Documents";
  const struct {
    const char* name;
    // Makes the spool folder's place and answers the folder the client must
    // leave alone (or nothing, when this case cannot be made).
    std::function<fs::path()> make;
  } cases[] = {
      {"the spool folder is a link",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(childSpool().parent_path());
         // The spool path itself points at elsewhere.
         fs::create_directory_symlink(elsewhere, childSpool());
         return elsewhere;
       }},
      {"a folder above it is a link",
       [&] {
         const fs::path target = elsewhere / "crash" / "quillmere_crash_child";
         fs::create_directories(target);
         fs::create_directories(cache);
         // cache/quillmere points at elsewhere, so the spool path leads to target inside it.
         fs::create_directory_symlink(elsewhere, cache / "quillmere");
         return target;
       }},
      {"the spool folder belongs to another user",
       [&] {
         fs::create_directories(childSpool());
         // Giving the folder to another owner works only as root; otherwise the case returns an
         // empty path and is skipped.
         return ::chown(childSpool().c_str(), 65534, 65534) == 0 ? childSpool() : fs::path();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no cache/quillmere and no elsewhere.
    fs::remove_all(cache / "quillmere");
    fs::remove_all(elsewhere);
    const fs::path folder = c.make();
    if (folder.empty()) {
      std::cout << "skipped (giving a folder away needs root): " << c.name << "\n";
      continue;
    }
    // A known mode, checked after the crash to show that the client changed no permissions.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    writeFile(folder / "1-1.crash", minimalReport());
    writeFile(folder / "keep.txt", "mine");
    const auto before = namesIn(folder);

    // The child still crashes by SIGSEGV while leaving the folder as it was.
    const auto [status, output] = runChild(endpointFor(server), "segv");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status << output;

    struct stat after {};
    ASSERT_EQ(::lstat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    EXPECT_EQ(namesIn(folder), before);
    EXPECT_EQ(readFile(folder / "1-1.crash"), minimalReport());
  }
  // In no case was the pending 1-1.crash sent.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CrashReporterTest, NextStartOfTheProgramSendsItsReport) {
  ASSERT_FALSE(crashOnce().empty());
  // send is a later start of the same program; it delivers the report, and the spool ends up
  // empty.
  const auto [status, output] = runChild(endpointFor(server), "send");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << output;
  EXPECT_EQ(output, "");  // nothing logged, the key least of all
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/42/envelope/");
  EXPECT_TRUE(filesIn(childSpool()).empty());
}

// libcurl is loaded only to send a report; when it cannot be loaded the
// report waits, silently.
TEST_F(CrashReporterTest, LibcurlIsLoadedOnlyToSendAndItsAbsenceKeepsReports) {
  // An empty file where the loader looks first cannot be loaded.
  const fs::path unloadable = fs::path(std::getenv("HOME")) / "unloadable";
  quillmere::testing::writeFile(unloadable / "libcurl.so.4", "");
  struct Case {
    const char* name;
    bool pendingReport;
    std::string environment;
  } cases[] = {
      {"nothing to send", false, ""},
      {"libcurl cannot be loaded", true, "LD_LIBRARY_PATH=" + unloadable.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(childSpool());
    // Only the second case needs a waiting report, made by a crash before the idle run.
    const fs::path report = c.pendingReport ? crashOnce() : fs::path();
    // idle starts the program and exits. With LD_LIBRARY_PATH pointing at the empty file, libcurl
    // cannot be loaded and the report stays.
    const auto [status, output] = runChild(endpointFor(server), "idle", c.environment);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << output;
    EXPECT_EQ(output, "");
    if (c.pendingReport) {
      EXPECT_TRUE(fs::exists(report));
    }
  }
  // No connection in either case: with nothing pending libcurl is not needed, and without libcurl
  // nothing is sent.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CrashReporterTest, UnreachableEndpointKeepsTheReport) {
  const fs::path file = crashOnce();
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    LoopbackServer gone;
    // The server is destroyed at the end of the block, which frees its port.
    port = gone.port();
  }
  const auto endpoint = parseEndpoint(std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(port) + "/42");
  ASSERT_TRUE(endpoint);
  const std::atomic<bool> no{false};
  // transportFailed marks that delivery failed on the connection itself; the file stays for a
  // later try.
  EXPECT_TRUE(sendPendingReports(*endpoint, openFolder(childSpool()).get(), no, no).transportFailed);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(CrashReporterTest, CloseDoesNotWaitForAnEndpointThatNeverAnswers) {
  // A pending report of this program, sent by its own start.
  ASSERT_FALSE(crashOnce().empty());
  // This test program's own spool, which start sends from.
  const fs::path pending = spoolFolder() / "1-1.crash";
  fs::create_directories(spoolFolder());
  fs::copy_file(filesIn(childSpool()).front(), pending);
  // The server takes the request and never answers it.
  server.setHanging(true);

  const Dispositions before = currentDispositions();
  // start fills Options through the callback; only the endpoint is set here.
  start([&](Options& options) { options.endpoint = endpointFor(server); });
  EXPECT_TRUE(isEnabled());
  const Dispositions during = currentDispositions();
  // While reporting is enabled, each fatal signal's action runs on an alternate signal stack.
  for (const auto& action : during.actions) EXPECT_TRUE(action.sa_flags & SA_ONSTACK);

  // Waits up to about 10 s for the request to arrive, so close() is known to run while it is in
  // flight.
  for (int i = 0; i < 1000 && server.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.requests().size(), 1u);
  close();  // returns although the request is still unanswered
  EXPECT_FALSE(isEnabled());
  // The unanswered send did not remove the pending report.
  EXPECT_TRUE(fs::exists(pending));
  // close() restores the dispositions that were in place before start.
  expectSameDispositions(currentDispositions(), before);
}

TEST_F(CrashReporterTest, EmptyOrMalformedEndpointLeavesEverythingAlone) {
  fs::create_directories(spoolFolder());
  const fs::path pending = spoolFolder() / "1-1.crash";
  writeFile(pending, minimalReport());
  // The cases are: empty; no key; a path that is not a project number; the key in upper-case hex.
  const std::string malformed[] = {
      "",
      "http://127.0.0.1:" + std::to_string(server.port()) + "/42",
      std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(server.port()) + "/api",
      std::string("http://") + "4D1C9A0B7E3F25688A1B2C3D4E5F6071@127.0.0.1:" + std::to_string(server.port()) + "/42",
  };
  for (const auto& endpoint : malformed) {
    SCOPED_TRACE(endpoint);
    const Dispositions before = currentDispositions();
    int calls = 0;
    // The callback runs exactly once even when the endpoint is rejected, and currentOptions keeps
    // what it set.
    start([&](Options& options) {
      ++calls;
      options.endpoint = endpoint;
      options.automaticSessionTracking = false;
      options.appHangDetection = false;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(isEnabled());
    EXPECT_EQ(currentOptions().endpoint, endpoint);
    // A rejected endpoint installs no signal handler.
    expectSameDispositions(currentDispositions(), before);
    close();
  }
  EXPECT_EQ(server.connections(), 0);
  // No case sent or removed the pending report.
  EXPECT_TRUE(fs::exists(pending));
}

// With no endpoint by default, start leaves reporting off; the two feature flags default to true.
TEST(CrashOptionsTest, DefaultsLeaveReportingOffUntilAnEndpointIsSet) {
  const Options defaults;
  EXPECT_TRUE(defaults.endpoint.empty());
  EXPECT_TRUE(defaults.automaticSessionTracking);
  EXPECT_TRUE(defaults.appHangDetection);
}

}  // namespace
}  // namespace quillmere::crash
