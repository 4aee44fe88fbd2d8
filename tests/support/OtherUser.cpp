/*
 * Checks whether this process can take on kOtherUser and kOtherGroup, and switches to them. Acting
 * as them needs root, and both IDs must appear in this user namespace's maps. The other checks
 * build on whyNoOtherUser. becomeOtherUser drops supplementary groups, then the group, then the
 * user; once the user ID is changed, the group can no longer be changed.
 */
#include "tests/support/OtherUser.h"

#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quillmere::testing {
namespace {

// Whether id lies in one of the ranges of a /proc/self/{u,g}id_map.
bool mapped(const char* mapFile, unsigned long id) {
  std::ifstream map(mapFile);
  unsigned long inside = 0, outside = 0, count = 0;
  // Each map line holds the inside start, the outside start and a count. A file that cannot be
  // read gives false.
  while (map >> inside >> outside >> count) {
    // id - inside < count avoids the overflow that inside + count could cause. With the line "0
    // 1000 1", id 65534 gives 65534 < 1, which is false.
    if (id >= inside && id - inside < count) return true;
  }
  return false;
}

}  // namespace

bool canActAsOtherUser() { return whyNoOtherUser().empty(); }

std::string whyNoOtherUser() {
  if (::geteuid() != 0) return "needs root to act as another user";
  if (!mapped("/proc/self/uid_map", kOtherUser) || !mapped("/proc/self/gid_map", kOtherGroup)) {
    std::ostringstream why;
    why << "user " << kOtherUser << " does not exist in this user namespace (only uid 0 is mapped?), "
        << "so no other user can be acted as";
    return why.str();
  }
  return {};
}

std::vector<std::string> otherUserPrefix() {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser), "--regid=" + std::to_string(kOtherGroup),
          "--clear-groups", "--"};
}

bool becomeOtherUser() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherGroup, kOtherGroup, kOtherGroup) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

// A process that is not root is already stopped by permission bits, so nothing prevents the test.
std::string whyPermissionsCannotStopAChild() { return ::geteuid() != 0 ? std::string() : whyNoOtherUser(); }

// A process that is not root needs no change and reports success.
bool becomeStoppedByPermissions() { return ::geteuid() != 0 || becomeOtherUser(); }

}  // namespace quillmere::testing
