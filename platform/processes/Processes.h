// Process services on /proc and POSIX calls: the list of all processes, a
// process's executable path, signals, the own process ID, the limit on open
// descriptors, pauses and the immediate exit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::processes {

// Size of the buffer an executable path is read into, terminating NUL included.
inline constexpr std::size_t kExecutablePathBufferSize = 4096;

// The IDs of all processes /proc shows, in ascending order; empty when /proc
// cannot be read.
std::vector<pid_t> listProcessIdentifiers();

// The path of the process's executable (the target of /proc/PID/exe, read
// into a zero-filled buffer of kExecutablePathBufferSize bytes, so at most
// 4095 bytes); empty when it cannot be read (process gone, not ours, kernel
// thread).
std::string executablePath(pid_t pid);

// The real user ID of the process; none when it cannot be read.
std::optional<uid_t> realUserIdentifier(pid_t pid);

// Sends the signal to the one process pid (> 0; group and broadcast IDs are
// refused); true when the system accepted it.
bool sendSignal(pid_t pid, int signal);

// The calling process's ID.
pid_t currentProcessIdentifier();

// The calling process's soft limit on open descriptors (RLIMIT_NOFILE); the
// largest count when it is unlimited.
std::uint64_t openFileLimit();

// Raises the soft limit on open descriptors to `wanted`, or as far as the
// hard limit allows when that is lower; never lowers it. Returns the soft
// limit in force afterwards.
std::uint64_t raiseOpenFileLimit(std::uint64_t wanted);

// Pauses the calling thread for that many microseconds (resumed after a
// signal handler until the whole time has passed).
void pauseMicroseconds(std::uint32_t microseconds);

// Ends the process at once with the status: no exit handlers, no destructors
// of static objects, no flushing of buffered output.
[[noreturn]] void exitImmediately(int status);

}  // namespace quillmere::processes
