// Sending the hang-up signal to processes by their executable path.
#pragma once

namespace quillmere::installer {

// Sends SIGHUP to every process whose executable path contains pattern (byte
// for byte, case counts), reading the process list afresh. Processes whose
// path cannot be read are skipped, and the system refuses the signal for
// processes of other users. Reports nothing. A null or empty pattern would
// match every process and sends nothing.
void hangUpProcessesMatching(const char* pattern);

}  // namespace quillmere::installer
