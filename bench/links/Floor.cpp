// The floor for the link rebuild: the same result (empty the Spelling and
// Dictionaries folders, then the links, folders, hard links and marker files
// of every pack) with direct system calls and nothing else: one listing per
// folder, calls relative to open folders, no ownership tests, the marker
// written in place. Usage: quillmere_bench_links_floor HOME RUNS
// Prints "run_ms <milliseconds>" per run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name;
  unsigned char type;
};

// Reads the folder with raw getdents64 in 32 KiB chunks until it returns 0 or an error, stepping
// by each record's d_reclen and leaving out "." and ".."; an error ends the listing with what was
// read so far.
std::vector<Entry> list(int fd) {
  std::vector<Entry> entries;
  alignas(dirent64) char buffer[32768];
  for (;;) {
    const ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += d->d_reclen;
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) entries.push_back({d->d_name, d->d_type});
    }
  }
  return entries;
}

// The name must be longer than the suffix, so "p000_a.aff" matches ".aff" but ".aff" alone does
// not.
bool endsWith(const std::string& name, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

// Depth first: a subfolder is emptied before AT_REMOVEDIR removes it; symbolic links list as
// DT_LNK, so they are unlinked, not followed.
void removeInside(int fd) {
  for (const Entry& e : list(fd)) {
    if (e.type == DT_DIR) {
      const int child = openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      removeInside(child);
      close(child);
      unlinkat(fd, e.name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(fd, e.name.c_str(), 0);
    }
  }
}

// Recreates folders with mkdirat and hard-links each file with linkat, so no file data is copied;
// a failed link is printed and the copy goes on.
void copyTree(int source, int target) {
  for (const Entry& e : list(source)) {
    if (e.type == DT_DIR) {
      mkdirat(target, e.name.c_str(), 0777);
      const int s = openat(source, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int t = openat(target, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      copyTree(s, t);
      close(s);
      close(t);
    } else {
      if (linkat(source, e.name.c_str(), target, e.name.c_str(), 0) != 0) std::perror("linkat");
    }
  }
}

void rebuild(const std::string& library) {
  const std::string spellingPath = library + "/Spelling", dictionariesPath = library + "/Dictionaries";
  // Errors are ignored, so folders left by an earlier run are reused and then emptied.
  mkdir(spellingPath.c_str(), 0777);
  mkdir(dictionariesPath.c_str(), 0777);
  const int spelling = open(spellingPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int dictionaries = open(dictionariesPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  removeInside(spelling);
  removeInside(dictionaries);
  const std::string packsPath = library + "/Application Support/io.quillmere.Quillmere/Packs";
  const int packs = open(packsPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const Entry& pack : list(packs)) {
    // Hidden entries and anything not ending in ".langpack" are skipped.
    if (pack.name[0] == '.' || !endsWith(pack.name, ".langpack")) continue;
    const std::string resourcesPath = packsPath + "/" + pack.name + "/Contents/Resources";
    const int resources = open(resourcesPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (resources < 0) continue;
    const std::vector<Entry> items = list(resources);
    // Looping over the extensions outside the items makes every ".aff" link before any ".dic"
    // link.
    for (const char* extension : {".aff", ".dic"}) {
      for (const Entry& item : items) {
        if (item.name[0] != '.' && endsWith(item.name, extension)) {
          // The link points at the resources path built from HOME, under the file's own name in
          // Spelling.
          if (symlinkat((resourcesPath + "/" + item.name).c_str(), spelling, item.name.c_str()) != 0) {
            std::perror("symlinkat");
          }
        }
      }
    }
    for (const Entry& item : items) {
      if (item.name[0] == '.' || !endsWith(item.name, ".dictionary")) continue;
      // The bundle folder and its Contents are made first; hard links go under Contents.
      mkdirat(dictionaries, item.name.c_str(), 0777);
      const std::string contents = item.name + "/Contents";
      mkdirat(dictionaries, contents.c_str(), 0777);
      const int source = openat(resources, contents.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int target = openat(dictionaries, contents.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      copyTree(source, target);
      // The marker sits inside the linked Contents and holds the resources path with no newline.
      const int marker = openat(target, ".io.quillmere.linked", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (write(marker, resourcesPath.data(), resourcesPath.size()) < 0) std::perror("write");
      close(marker);
      close(source);
      close(target);
    }
    close(resources);
  }
  close(packs);
  close(spelling);
  close(dictionaries);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOME RUNS\n", argv[0]);
    return 2;
  }
  const std::string library = std::string(argv[1]) + "/Library";
  const int runs = std::atoi(argv[2]);
  // Each run repeats the whole rebuild, emptying included.
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    rebuild(library);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("run_ms %.3f\n", elapsed.count());
  }
  return 0;
}
