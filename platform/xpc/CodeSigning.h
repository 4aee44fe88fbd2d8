// Code signing on this platform: each program carries its signing identifier
// and its team identifier in an ELF note (section ".note.quillmere.signing",
// owner "Quillmere", type 1; the descriptor is the identifier, a NUL, and the
// team identifier with its NUL when the program has a team). The build writes
// the note at link time (quillmere_sign in Signing.cmake); a distributor can
// add it to a finished program with objcopy.
//
// A requirement is the text a service makes for its clients; the part a
// process must meet here is the signing identifier and the team identifier
// that the requirement names, read from the note of the process's executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quillmere::xpc {

struct SigningInformation {
  // None when the program carries no signing note.
  std::optional<std::string> identifier;
  // None when the program has no note or its note names no team.
  std::optional<std::string> teamIdentifier;
  bool operator==(const SigningInformation&) const = default;
};

// The signing information of the executable at path; none when the file
// cannot be read as an ELF program of this machine. A readable program
// without a note has neither identifier nor team.
std::optional<SigningInformation> signingInformationOfExecutable(const std::string& path);

// The running program's own signing information. Tests replace it to give a
// service another identity; the program reads its own executable.
class SigningServices {
 public:
  virtual ~SigningServices() = default;
  // None when the program's own code cannot be read.
  virtual std::optional<SigningInformation> copySelfSigningInformation() const;
};

// The program's own signing services (reading its own executable).
const SigningServices& ownSigningServices();

// What a requirement asks of a process.
struct Requirement {
  std::string identifier;
  std::string teamIdentifier;
  bool operator==(const Requirement&) const = default;
};

// Parses the one requirement form services make:
//   identifier "<id>" and anchor apple generic and certificate leaf[subject.OU] = "<team>"
// exactly, with non-empty identifier and team. None for any other text, so a
// connection whose requirement cannot be understood serves nobody.
std::optional<Requirement> parseRequirement(std::string_view text);

// Whether the program running as pid has a note with the requirement's
// identifier and team. An executable that cannot be read does not qualify.
bool processMeetsRequirement(pid_t pid, const Requirement& requirement);

}  // namespace quillmere::xpc
