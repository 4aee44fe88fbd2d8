// Preloaded into the helper program by its tests (LD_PRELOAD): once the file
// named by QUILLMERE_TEST_STICK_FILE exists, the main thread's next poll (the
// GLib main loop waits in poll) never returns, as when a library call on the
// main thread waits for a thread that will never answer. The file's content
// is then replaced by "stuck", so that the test knows.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  using Poll = int (*)(pollfd*, nfds_t, int);
  static const Poll next = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  static const char* const stickFile = std::getenv("QUILLMERE_TEST_STICK_FILE");
  if (stickFile != nullptr && ::gettid() == ::getpid() && ::access(stickFile, F_OK) == 0) {
    const int fd = ::open(stickFile, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "stuck", 5);
      ::close(fd);
    }
    for (;;) ::pause();
  }
  return next(fds, count, timeout);
}
