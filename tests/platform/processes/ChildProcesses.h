// Child processes for tests: copies of the signal recorder placed at chosen
// paths, started (optionally as an unprivileged user) and waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quillmere::testing {

// The built signal-recorder program.
std::filesystem::path signalRecorderProgram();

// Copies the signal recorder to path (creating its folders), executable by all.
void placeRecorderAt(const std::filesystem::path& path);

// Polls until the condition holds or the deadline passes; the last answer.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

// One running recorder started from program, recording into recordFile;
// unprivileged: as the other user of tests/support/OtherUser.h.
class RecorderProcess {
 public:
  RecorderProcess(const std::filesystem::path& program, std::filesystem::path recordFile, bool unprivileged = false);
  ~RecorderProcess();
  RecorderProcess(const RecorderProcess&) = delete;
  RecorderProcess& operator=(const RecorderProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The lines recorded so far.
  std::vector<std::string> record() const;
  // Sends USR1 and waits until it is recorded: every signal sent before is
  // then in the record. The lines before it, "READY" excluded.
  std::vector<std::string> signalsReceived();
  // Waits for the process to end (after TERM); true when it ended.
  bool waitForExit();

 private:
  pid_t pid_ = -1;
  std::filesystem::path recordFile_;
  bool reaped_ = false;
};

// Processes (other than those in known) started with program among their
// arguments, by /proc: a desktop launch runs its program through a small
// launcher, so this sees a launched program from the moment its launch has
// returned, before and after the launcher hands over.
std::vector<pid_t> processesStartedWith(const std::filesystem::path& program, const std::set<pid_t>& known = {});
// Processes (other than those in known) running program, by /proc.
std::vector<pid_t> processesRunning(const std::filesystem::path& program, const std::set<pid_t>& known = {});
// Sends SIGTERM to each and waits until none of them runs program any more.
void stopProcesses(const std::vector<pid_t>& pids, const std::filesystem::path& program);

}  // namespace quillmere::testing
