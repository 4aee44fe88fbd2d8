/*
 * Tests reading signing information from an ELF note named .note.quillmere.signing with owner
 * "Quillmere" and type 1. The note's descriptor holds the identifier and the team identifier, each
 * ended by a NUL. Covered are the test program's own note, notes added to copies of /bin/true with
 * objcopy, files that are no programs, and a program whose section headers are cleared.
 * parseRequirement must accept only one exact requirement form. processMeetsRequirement checks a
 * process by the note of the executable it currently runs.
 */
#include "platform/xpc/CodeSigning.h"

#include <elf.h>
#include <link.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/TempHome.h"

namespace quillmere::xpc {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::readFile;
using quillmere::testing::writeFile;

// The note bytes a distributor would add: header, owner, descriptor.
std::string noteBytes(const std::string& descriptor, const std::string& owner = "Quillmere", std::uint32_t type = 1) {
  // Rounds up to a multiple of four with NULs, e.g. "Quillmere" plus its terminator is 10 bytes
  // and becomes 12.
  auto pad = [](std::string text) {
    text.resize((text.size() + 3) / 4 * 4, '\0');
    return text;
  };
  // ELF note header: owner size with its terminator, unpadded descriptor size, then type.
  std::uint32_t header[3] = {static_cast<std::uint32_t>(owner.size() + 1), static_cast<std::uint32_t>(descriptor.size()),
                             type};
  // The header is copied in host byte order, matching the program it is added to.
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + pad(owner + '\0') + pad(descriptor);
}

// Returns the raw std::system status, so 0 means the shell command succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

class CodeSigningTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory, which the destructor removes.
  fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "quillmere-sign-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  ~CodeSigningTest() override { fs::remove_all(folder); }

  // A copy of a plain program with the note added by objcopy.
  fs::path programWithNote(const std::string& note) {
    fs::path program = folder / "program";
    // /bin/true stands as a plain program carrying no signing note.
    fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
    writeFile(folder / "note", note);
    // Adds the note as a non-loaded read-only section; EXPECT rather than ASSERT lets the case
    // still run and report.
    EXPECT_EQ(run("objcopy --add-section .note.quillmere.signing=" + (folder / "note").string() +
                  " --set-section-flags .note.quillmere.signing=noload,readonly " + program.string()),
              0);
    return program;
  }
};

TEST_F(CodeSigningTest, ReadsTheNoteWrittenAtLinkTime) {
  // The test binary itself was linked with a note carrying these two values.
  auto own = SigningServices().copySelfSigningInformation();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->identifier, "io.quillmere.Test.Signed");
  EXPECT_EQ(own->teamIdentifier, "TESTTEAM01");
}

TEST_F(CodeSigningTest, ReadsANoteAddedWithObjcopy) {
  struct Case {
    std::string note;
    SigningInformation expected;
  };
  // Explicit lengths keep the embedded NULs, e.g. 29 = 22 identifier bytes + NUL + 5 team bytes +
  // NUL. A missing team gives nullopt, while an empty terminated team gives "". A wrong owner, a
  // wrong type, an unterminated descriptor or sizes past the end give empty information.
  const Case cases[] = {
      {noteBytes(std::string("io.quillmere.Quillmere\0TEAM2\0", 29)), {"io.quillmere.Quillmere", "TEAM2"}},
      {noteBytes(std::string("io.quillmere.Quillmere\0", 23)), {"io.quillmere.Quillmere", std::nullopt}},
      {noteBytes(std::string("io.quillmere.Quillmere\0\0", 24)), {"io.quillmere.Quillmere", ""}},
      {noteBytes(std::string("id\0T\0", 5), "Other"), {}},                  // another owner
      {noteBytes(std::string("id\0T\0", 5), "Quillmere", 2), {}},           // another type
      {noteBytes("unterminated"), {}},
      {std::string("\xff\xff\xff\x7f\x04\x00\x00\x00\x01\x00\x00\x00", 12), {}},  // sizes past the end
  };
  for (const auto& c : cases) {
    auto info = signingInformationOfExecutable(programWithNote(c.note));
    // A readable ELF file always yields information, even when its note is rejected; only the
    // fields stay empty.
    ASSERT_TRUE(info);
    // The note size in the message tells which case failed.
    EXPECT_EQ(*info, c.expected) << c.note.size();
  }
}

TEST_F(CodeSigningTest, ProgramsWithoutNoteAndFilesThatAreNoPrograms) {
  // A program without a note gives engaged, empty information, whereas a missing file, a script or
  // a cut-short program give none at all.
  EXPECT_EQ(signingInformationOfExecutable("/bin/true"), SigningInformation{});
  EXPECT_FALSE(signingInformationOfExecutable((folder / "missing").string()));
  writeFile(folder / "text", "#!/bin/sh\necho hello\n");
  EXPECT_FALSE(signingInformationOfExecutable((folder / "text").string()));
  // A program cut short after its header.
  writeFile(folder / "cut", readFile("/proc/self/exe").substr(0, sizeof(ElfW(Ehdr))));
  EXPECT_FALSE(signingInformationOfExecutable((folder / "cut").string()));
}

TEST_F(CodeSigningTest, FindsTheNoteSegmentWhenSectionHeadersAreGone) {
  // Starts from the test binary, whose note is known to be present.
  std::string image = readFile("/proc/self/exe");
  ElfW(Ehdr) header;
  std::memcpy(&header, image.data(), sizeof header);
  // Clearing the section header fields leaves only program headers, so the note has to be found
  // through its segment.
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = 0;
  std::memcpy(image.data(), &header, sizeof header);
  writeFile(folder / "stripped", image);
  auto info = signingInformationOfExecutable((folder / "stripped").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, "io.quillmere.Test.Signed");
  EXPECT_EQ(info->teamIdentifier, "TESTTEAM01");
}

TEST(Requirement, ParsesOnlyTheFormServicesMake) {
  const std::string good =
      "identifier \"io.quillmere.Quillmere\" and anchor apple generic and certificate leaf[subject.OU] = \"T1\"";
  EXPECT_EQ(parseRequirement(good), (Requirement{"io.quillmere.Quillmere", "T1"}));
  // Each rejected text breaks the exact form in one way: empty, missing clauses, empty identifier
  // or team, a trailing space, a quote inside the team, a doubled space, a missing space, "or"
  // instead of "and", or unquoted values.
  const char* bad[] = {
      "",
      "identifier \"io.quillmere.Quillmere\"",
      "identifier \"\" and anchor apple generic and certificate leaf[subject.OU] = \"T1\"",
      "identifier \"io.quillmere.Quillmere\" and anchor apple generic and certificate leaf[subject.OU] = \"\"",
      "identifier \"io.quillmere.Quillmere\" and anchor apple generic and certificate leaf[subject.OU] = \"T1\" ",
      "identifier \"io.quillmere.Quillmere\" and anchor apple generic and certificate leaf[subject.OU] = \"T\"1\"",
      "identifier \"io.quillmere.Quillmere\"  and anchor apple generic and certificate leaf[subject.OU] = \"T1\"",
      "identifier \"io.quillmere.Quillmere\" and anchor apple generic and certificate leaf[subject.OU] =\"T1\"",
      "identifier \"io.quillmere.Quillmere\" or anchor apple generic and certificate leaf[subject.OU] = \"T1\"",
      "identifier io.quillmere.Quillmere and anchor apple generic and certificate leaf[subject.OU] = T1",
  };
  for (const char* text : bad) EXPECT_FALSE(parseRequirement(text)) << text;
}

TEST(Requirement, AProcessMeetsItByItsExecutablesNote) {
  EXPECT_TRUE(processMeetsRequirement(::getpid(), {"io.quillmere.Test.Signed", "TESTTEAM01"}));
  EXPECT_FALSE(processMeetsRequirement(::getpid(), {"io.quillmere.Test.Signed", "TESTTEAM02"}));
  EXPECT_FALSE(processMeetsRequirement(::getpid(), {"io.quillmere.Quillmere", "TESTTEAM01"}));
  // Process 0 never meets a requirement.
  EXPECT_FALSE(processMeetsRequirement(0, {"io.quillmere.Test.Signed", "TESTTEAM01"}));
  // The child starts as a copy of this signed process, then execs /bin/sleep; 127 is its exit
  // status if exec fails.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "5", nullptr);
    ::_exit(127);
  }
  // Once the child runs the unsigned program it no longer qualifies.
  const fs::path own = fs::read_symlink("/proc/self/exe");
  std::error_code ignored;
  // Polls up to 500 times at 2 ms, about one second, until the child's exe link stops naming this
  // program; a read error gives an empty path and also ends the loop.
  for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored) == own; ++i) {
    ::usleep(2000);
  }
  // The child now runs sleep, which has no note, so it must fail.
  EXPECT_FALSE(processMeetsRequirement(child, {"io.quillmere.Test.Signed", "TESTTEAM01"}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quillmere::xpc
