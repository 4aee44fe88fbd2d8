// GLib reads HOME and XDG_DATA_HOME once per process, at their first use, and
// keeps them: the Trash that g_file_trash uses is fixed by then. Tests that
// move items to the Trash while TempHome changes HOME for every test therefore
// pin GLib, before the first test, to one folder of the whole test program,
// and look for trashed items there. (A program started by a test, such as the
// installer service, reads its own environment and needs none of this.)
//
// Use: ::testing::AddGlobalTestEnvironment(new quillmere::testing::PinnedGLibHome)
// in a test file (at namespace scope through a static initializer), then
// PinnedGLibHome::trash() for the Trash folder. Needs GLib in the test program.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quillmere::testing {

class PinnedGLibHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-glib-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root() = pattern;
    const char* oldHome = std::getenv("HOME");
    const char* oldData = std::getenv("XDG_DATA_HOME");
    const std::string savedHome = oldHome ? oldHome : "", savedData = oldData ? oldData : "";
    ::setenv("HOME", pattern.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (pattern + "/.local/share").c_str(), 1);
    // These two calls fix GLib's idea of both for the life of the process.
    ASSERT_EQ(std::string(g_get_home_dir()), pattern) << "GLib was used before the pin";
    ASSERT_EQ(std::string(g_get_user_data_dir()), pattern + "/.local/share");
    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
    oldData ? ::setenv("XDG_DATA_HOME", savedData.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root(), ignored);
  }

  // The Trash every g_file_trash of this process uses (files/ and info/ in it).
  static std::filesystem::path trash() { return root() / ".local/share/Trash"; }
  // Empties the Trash, so that a test sees only what it put there.
  static void emptyTrash() {
    std::error_code ignored;
    std::filesystem::remove_all(trash(), ignored);
  }

 private:
  static std::filesystem::path& root() {
    static std::filesystem::path path;
    return path;
  }
};

}  // namespace quillmere::testing
