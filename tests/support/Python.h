// Runs Debian's Python (/usr/bin/python3, which has the Debian modules) with a
// script, for tests that let a reader no one here wrote check our files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quillmere::testing {

struct PythonResult {
  int status = -1;     // exit code; -1 when it did not exit normally
  std::string output;  // stdout and stderr together
};

// The script gets the arguments as sys.argv[1:].
inline PythonResult runPython(const std::string& script, const std::vector<std::string>& args = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                            const_cast<char*>(script.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  PythonResult result;
  if (child < 0) {
    ::close(fds[0]);
    return result;
  }
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(count));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace quillmere::testing
