// Makes a synthetic Packs folder under HOME/Library: each pack holds two
// "aff" files, two "dic" files and one "dictionary" bundle of 50 files in 5
// folders. Usage: quillmere_bench_links_generate HOME [packs (200)]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

// Each pack gets four small files and 5 folders of 10 data files, 54 files in all; the default 200
// packs give 10800 files.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOME [packs]\n", argv[0]);
    return 2;
  }
  const int packs = argc > 2 ? std::atoi(argv[2]) : 200;
  const fs::path root = fs::path(argv[1]) / "Library/Application Support/io.quillmere.Quillmere/Packs";
  // The temporary stream closes at the end of the statement, truncating any existing file, so
  // running again overwrites.
  auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  };
  for (int p = 0; p < packs; ++p) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d", p);
    const fs::path resources = root / (std::string(name) + ".langpack") / "Contents/Resources";
    // Existing folders are no error, so the generator can run over an earlier result.
    fs::create_directories(resources);
    for (const char* suffix : {"_a.aff", "_b.aff", "_a.dic", "_b.dic"}) {
      write(resources / (name + std::string(suffix)), "SET UTF-8\n");
    }
    const fs::path contents = resources / (std::string("D") + name + ".dictionary") / "Contents";
    for (int folder = 0; folder < 5; ++folder) {
      const fs::path sub = contents / ("part" + std::to_string(folder));
      fs::create_directories(sub);
      for (int file = 0; file < 10; ++file) write(sub / ("entry" + std::to_string(file) + ".data"), "data");
    }
  }
  std::printf("generated %d packs in %s\n", packs, root.c_str());
  return 0;
}
