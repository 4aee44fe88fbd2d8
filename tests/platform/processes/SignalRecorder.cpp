// A small program for tests that signal processes. Usage:
//   signal-recorder RECORD-FILE [WORD...]
// Appends "READY WORD..." to RECORD-FILE once its signals are blocked, then
// one line per signal received: "HUP", "USR1" or "TERM"; ends after TERM.
// The lowest-numbered pending signal is taken first, so a USR1 sent after a
// HUP is recorded after it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace {

void append(const char* file, const std::string& line) {
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  std::string ready = "READY";
  for (int i = 2; i < argc; ++i) ready += std::string(" ") + argv[i];
  append(argv[1], ready);

  for (;;) {
    int signal = sigwaitinfo(&set, nullptr);
    if (signal == SIGHUP) append(argv[1], "HUP");
    if (signal == SIGUSR1) append(argv[1], "USR1");
    if (signal == SIGTERM) {
      append(argv[1], "TERM");
      return 0;
    }
  }
}
