// Sending the hang-up signal to processes by their executable path.
#pragma once

#include <initializer_list>

namespace quillmere::installer {

// Sends SIGHUP to every process whose executable path contains a pattern
// (byte for byte, case counts), once for each pattern it contains, reading
// the process list and each path once for all patterns. Processes whose path
// cannot be read are skipped, and the system refuses the signal for
// processes of other users. Reports nothing. A null or empty pattern would
// match every process and sends nothing.
void hangUpProcessesMatching(std::initializer_list<const char*> patterns);

}  // namespace quillmere::installer
