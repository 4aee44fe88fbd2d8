/*
 * Lists every ELF object loaded in this process as "image" lines for a crash report.
 * describeLoadedImages hands describe to dl_iterate_phdr, which calls it once per object. describe
 * finds the object's address span from its PT_LOAD segments and asks buildId for the GNU build ID
 * from its PT_NOTE segments. It then appends one newline-terminated line to the string passed
 * through `out`.
 */
#include "platform/crash/Images.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace quillmere::crash {
namespace {

// Rounds up to a multiple of 4, the padding of note names and descriptors: 5 becomes 8, and 4
// stays 4.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::string buildId(const dl_phdr_info* info) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    std::size_t left = segment.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) header;
      std::memcpy(&header, p, sizeof header);
      const std::size_t size = sizeof header + align4(header.n_namesz) + align4(header.n_descsz);
      // A note that claims more bytes than the segment has left ends the scan of that segment, so
      // reading never runs past it.
      if (size > left) break;
      const auto* name = reinterpret_cast<const char*>(p + sizeof header);
      if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        const unsigned char* id = p + sizeof header + align4(header.n_namesz);
        std::string hex;
        for (std::size_t b = 0; b < header.n_descsz; ++b) {
          // Each descriptor byte becomes two lowercase digits, high nibble first: 0x3c gives "3c".
          hex.push_back("0123456789abcdef"[id[b] >> 4]);
          hex.push_back("0123456789abcdef"[id[b] & 0xf]);
        }
        return hex;
      }
      p += size;
      left -= size;
    }
  }
  // "-" is the word that parseReport reads as "no build ID".
  return "-";
}

int describe(dl_phdr_info* info, size_t, void* out) {
  auto* lines = static_cast<std::string*>(out);
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    low = std::min<std::uintptr_t>(low, segment.p_vaddr);
    high = std::max<std::uintptr_t>(high, segment.p_vaddr + segment.p_memsz);
  }
  // An object with no PT_LOAD segment leaves high at 0, so it is skipped.
  if (high <= low) return 0;

  std::string path = info->dlpi_name ? info->dlpi_name : "";
  if (path.empty()) {
    // The program itself; the virtual DSO has no name either, but also no
    // file to match, so it is skipped.
    if (lines->empty()) {
      std::error_code ec;
      path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    }
    if (path.empty()) return 0;
  }
  for (char& c : path) {
    // A newline or other control byte in a path would split or garble the report line.
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }

  char numbers[64];
  // The address is the load bias plus the lowest segment address, and the size is the whole span.
  // For example, bias 0x7f0000000000, low 0 and high 0x5000 give "0x7f0000000000 0x5000 ".
  std::snprintf(numbers, sizeof numbers, "0x%llx 0x%llx ",
                static_cast<unsigned long long>(info->dlpi_addr + low), static_cast<unsigned long long>(high - low));
  *lines += "image ";
  *lines += numbers;
  *lines += buildId(info);
  *lines += " ";
  *lines += path;
  *lines += "\n";
  return 0;
}

}  // namespace

std::string describeLoadedImages() {
  std::string lines;
  dl_iterate_phdr(describe, &lines);
  return lines;
}

}  // namespace quillmere::crash
