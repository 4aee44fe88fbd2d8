/*
 * Helpers start copies of the signal-recorder program and find processes by reading /proc.
 * RecorderProcess forks and execs the recorder, optionally behind otherUserPrefix, and returns
 * only once the recorder has written its first line to the record file. signalsReceived sends USR1
 * and polls the record until that marker arrives. The destructor kills and reaps the child unless
 * waitForExit already reaped it. The process searches compare canonical program paths with
 * executablePath and /proc/<pid>/cmdline.
 */
#include "tests/platform/processes/ChildProcesses.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/processes/Processes.h"
#include "tests/support/OtherUser.h"
#include "tests/support/TempHome.h"

namespace quillmere::testing {

// QUILLMERE_SIGNAL_RECORDER comes from the build as the recorder's path.
std::filesystem::path signalRecorderProgram() { return QUILLMERE_SIGNAL_RECORDER; }

void placeRecorderAt(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::create_directories(path.parent_path());
  fs::copy_file(signalRecorderProgram(), path, fs::copy_options::overwrite_existing);
  // The mode is 0755, so a recorder started as the other user can still execute the copy.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Polling checks every 5 ms. After the deadline the condition is tested once more, so a condition
// that became true during the last sleep still counts.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

RecorderProcess::RecorderProcess(const std::filesystem::path& program, std::filesystem::path recordFile,
                                 bool unprivileged)
    : recordFile_(std::move(recordFile)) {
  std::vector<std::string> args;
  if (unprivileged) args = otherUserPrefix();
  args.push_back(program.string());
  args.push_back(recordFile_.string());
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive in the child until execv replaces it.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The recorder counts as started once its record file has a line, "READY" per the header.
  if (!waitUntil([&] { return !record().empty(); })) throw std::runtime_error("recorder did not start");
}

RecorderProcess::~RecorderProcess() {
  // The child is killed and reaped, so no zombie outlives the object.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> RecorderProcess::record() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(recordFile_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> RecorderProcess::signalsReceived() {
  ::kill(pid_, SIGUSR1);
  std::vector<std::string> lines;
  waitUntil([&] {
    lines = record();
    return !lines.empty() && lines.back() == "USR1";
  });
  std::vector<std::string> received;
  // The first line, READY, and the last, the USR1 marker, are skipped. For example, {READY, HUP,
  // USR1} gives {HUP}.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) received.push_back(lines[i]);
  if (lines.empty() || lines.back() != "USR1") received.push_back("(no answer to USR1)");
  return received;
}

bool RecorderProcess::waitForExit() {
  if (reaped_) return true;
  // WNOHANG polls without blocking. The process counts as reaped only when waitpid returns this
  // pid.
  reaped_ = waitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; });
  return reaped_;
}

std::vector<pid_t> processesStartedWith(const std::filesystem::path& program, const std::set<pid_t>& known) {
  // canonical resolves links so the path compares with executablePath; it throws if program is
  // missing.
  const std::string path = std::filesystem::canonical(program).string();
  std::vector<pid_t> found;
  for (pid_t pid : processes::listProcessIdentifiers()) {
    if (known.count(pid) != 0) continue;
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    std::string text = readFile(cmdline);
    // A process in the middle of an exec shows no arguments for a moment
    // (zombies and kernel threads never do, but they have no executable).
    waitUntil(
        [&] {
          // Waiting stops once arguments appear or the process has no executable.
          if (!text.empty() || processes::executablePath(pid).empty()) return true;
          text = readFile(cmdline);
          return !text.empty();
        },
        std::chrono::seconds(5));
    if (processes::executablePath(pid) == path) {
      found.push_back(pid);
      continue;
    }
    std::istringstream arguments(text);
    // cmdline separates arguments with NUL bytes.
    for (std::string argument; std::getline(arguments, argument, '\0');) {
      if (argument == path) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::vector<pid_t> processesRunning(const std::filesystem::path& program, const std::set<pid_t>& known) {
  const std::string path = std::filesystem::canonical(program).string();
  std::vector<pid_t> found;
  for (pid_t pid : processes::listProcessIdentifiers()) {
    if (known.count(pid) == 0 && processes::executablePath(pid) == path) found.push_back(pid);
  }
  return found;
}

void stopProcesses(const std::vector<pid_t>& pids, const std::filesystem::path& program) {
  const std::string path = std::filesystem::canonical(program).string();
  // Afterwards, the wait considers a process gone once its executable path no longer matches. The
  // result is not checked, so after the 20 s default this returns regardless.
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  waitUntil([&] {
    for (pid_t pid : pids) {
      if (processes::executablePath(pid) == path) return false;
    }
    return true;
  });
}

}  // namespace quillmere::testing
