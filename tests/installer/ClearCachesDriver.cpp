// Runs clearCaches once in a process of its own (so a test can run it as an
// unprivileged user) and prints the reply, one line per error level:
//   domain|code|description
// or "none". Then posts the notification "io.quillmere.test.Sentinel", so
// the test knows that anything posted before it has arrived.
//   quillmere-test-clear-caches-driver PLATFORM-MAJOR-VERSION
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "installer/QuillmereInstaller.h"
#include "platform/notifications/DistributedNotificationCenter.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const quillmere::SystemVersion version(std::atoi(argv[1]));
  const quillmere::installer::InstallerEnvironment environment{version};
  quillmere::installer::QuillmereInstaller installer(environment);
  int replies = 0;
  installer.clearCachesWithReply([&](const std::optional<quillmere::Error>& error) {
    ++replies;
    if (!error) std::printf("none\n");
    for (const quillmere::Error* level = error ? &*error : nullptr; level != nullptr; level = level->underlying.get()) {
      std::printf("%s|%lld|%s\n", level->domain.c_str(), static_cast<long long>(level->code),
                  level->description.c_str());
    }
  });
  std::printf("replies %d\n", replies);
  std::fflush(stdout);
  quillmere::notifications::DistributedNotificationCenter::defaultCenter().postNotificationName(
      "io.quillmere.test.Sentinel", "", false);
  return 0;
}
