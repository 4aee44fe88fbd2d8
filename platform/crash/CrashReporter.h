// Crash and error reporting client.
//
// A program starts the client once, early, with a configuration step that
// fills in the options; from then on a fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) writes a small report into the program's spool folder
// before the process dies of that signal. Reports left by earlier runs are
// sent in the background to the crash-report endpoint when the client
// starts, and each is removed once the endpoint has accepted it or refused
// it for good; the spool keeps only a few recent reports (see Spool.h).
//
// An empty or malformed endpoint turns the client off: no handler is
// installed and nothing is sent. So does a spool folder (or a folder on the
// way to it, below the cache home) that is a link or not the user's own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace quillmere::crash {

// The client's options. Every field starts at the client's default; a
// program's configuration step changes only what it needs.
struct Options {
  // "<scheme>://<public key>@<host>[:<port>]/<project id>", where the public
  // key is 32 lowercase hexadecimal digits and the project id is numeric.
  // Empty (the default): reporting is off.
  std::string endpoint;

  // Automatic tracking of user sessions. On by default; this client keeps no
  // session data, so switching it off only records the program's wish.
  bool automaticSessionTracking = true;

  // Detection of application hangs. On by default; this client has no hang
  // watchdog, so switching it off only records the program's wish.
  bool appHangDetection = true;
};

// Creates the default options, calls `configure` once on the calling thread
// and starts the client with the result before returning. A client already
// started is closed first. Never throws and reports nothing.
void start(const std::function<void(Options&)>& configure);

// Stops the client: restores the signal dispositions it replaced and waits
// at most 2 seconds for a report that is being sent. Safe to call when the
// client never started.
void close();

// True while a started client has a valid endpoint (handlers installed).
bool isEnabled();

// The options the running client was started with (defaults when none).
Options currentOptions();

// Folder where this program's reports wait to be sent:
// $XDG_CACHE_HOME/quillmere/crash/<program> (or $HOME/.cache/...), where
// <program> is the file name of the running executable.
std::filesystem::path spoolFolder();

}  // namespace quillmere::crash
