// A second user for tests of what user IDs and permission bits stop. Tests
// running as root act as the user nobody (65534) through setpriv or
// setresuid. That needs the ID to exist for the kernel: inside a user
// namespace that maps uid 0 alone (a container, `unshare --map-root-user`),
// no switch is possible, and root there is not stopped by permission bits on
// its own files either; such tests are then skipped, with the reason.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillmere::testing {

inline constexpr uid_t kOtherUser = 65534;
inline constexpr gid_t kOtherGroup = 65534;

// Whether this process runs as root with kOtherUser mapped in its user
// namespace, so that it can start or become that user.
bool canActAsOtherUser();
// Empty when canActAsOtherUser(); otherwise why not, for GTEST_SKIP.
std::string whyNoOtherUser();

// The command prefix that runs a program as kOtherUser (setpriv).
std::vector<std::string> otherUserPrefix();
// Makes the calling process kOtherUser (groups, then group, then user);
// false when any step fails. For a forked child only.
bool becomeOtherUser();

// Tests that permission bits stop someone run that someone in a forked
// child: an ordinary user as is, root as the other user.
// Empty when that is possible here; otherwise why not, for GTEST_SKIP.
std::string whyPermissionsCannotStopAChild();
// In that forked child: makes permission bits stop it; false on failure.
bool becomeStoppedByPermissions();

}  // namespace quillmere::testing
