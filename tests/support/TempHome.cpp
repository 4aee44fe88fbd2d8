/*
 * Makes a throwaway home folder for one test and redirects HOME and the three XDG variables into
 * it, remembering their earlier values. The destructor puts the variables back, gives the owner
 * full rights again over every entry in the tree, then deletes it. openToEveryone widens rights on
 * the same tree for processes run as another user. writeFile and readFile are small helpers for
 * test files.
 */
#include "tests/support/TempHome.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace quillmere::testing {
namespace {

// Records whether the variable existed at all, so that restore can unset it instead of setting it
// to an empty string.
void saveAndSet(const char* name, std::string& old, bool& had, const std::string& value) {
  const char* current = std::getenv(name);
  had = current != nullptr;
  if (had) old = current;
  ::setenv(name, value.c_str(), 1);
}

void restore(const char* name, const std::string& old, bool had) {
  if (had) {
    ::setenv(name, old.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-home-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created folder. It throws
  // before any variable is changed, and a throwing constructor runs no destructor.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  saveAndSet("HOME", oldHome_, hadHome_, root_.string());
  saveAndSet("XDG_DATA_HOME", oldDataHome_, hadDataHome_, (root_ / ".local/share").string());
  saveAndSet("XDG_CONFIG_HOME", oldConfigHome_, hadConfigHome_, (root_ / ".config").string());
  saveAndSet("XDG_CACHE_HOME", oldCacheHome_, hadCacheHome_, (root_ / ".cache").string());
  std::filesystem::create_directory(runtime());
  // Replaces the mode with owner-only rights (0700).
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
}

TempHome::~TempHome() {
  restore("HOME", oldHome_, hadHome_);
  restore("XDG_DATA_HOME", oldDataHome_, hadDataHome_);
  restore("XDG_CONFIG_HOME", oldConfigHome_, hadConfigHome_);
  restore("XDG_CACHE_HOME", oldCacheHome_, hadCacheHome_);
  std::error_code ignored;
  // Permissions may have been taken away by a test; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinks are skipped so that permissions, which follows links, never changes anything
    // outside the tree.
    if (!it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  // Comes after the loop so that folders a test left unreadable or unwritable can still be
  // emptied.
  std::filesystem::remove_all(root_, ignored);
}

void TempHome::openToEveryone() const {
  std::error_code ignored;
  // The iterator never yields root_ itself, so the root is opened separately.
  std::filesystem::permissions(root_, std::filesystem::perms::all, std::filesystem::perm_options::add, ignored);
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::all, std::filesystem::perm_options::add,
                                   ignored);
    }
  }
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace quillmere::testing
