// The helper program under hostile local clients; see Attacks.cpp.
#pragma once

namespace quillmere::bench {

// Runs each attack against a fresh helper and prints its figures.
int attacks(const char* program);
// Sends SIGTERM to the helper while 16 clients keep plays in flight, `trials`
// times, and prints the exit times.
int sigtermUnderLoad(const char* program, int trials);

}  // namespace quillmere::bench
