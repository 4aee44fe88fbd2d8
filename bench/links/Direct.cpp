// The link rebuild called directly, in this process: HOME is the folder given.
// Usage: quillmere_bench_links_direct HOME RUNS
// Prints "run_ms <milliseconds>" per run; RUNS 0 only starts up (the baseline
// for counting system calls).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "installer/QuillmereInstaller.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOME RUNS\n", argv[0]);
    return 2;
  }
  ::setenv("HOME", argv[1], 1);
  const int runs = std::atoi(argv[2]);
  quillmere::SystemVersion version;
  quillmere::installer::InstallerEnvironment environment{version};
  quillmere::installer::QuillmereInstaller installer{environment};
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto error = installer.recreateSymlinksExcluding(std::nullopt);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    if (error) {
      std::fprintf(stderr, "rebuild failed: %s (%s)\n", error->description.c_str(),
                   error->underlying ? error->underlying->description.c_str() : "");
      return 1;
    }
    std::printf("run_ms %.3f\n", elapsed.count());
  }
  return 0;
}
