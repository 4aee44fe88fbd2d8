/*
 * Reads the running program's signing identifier from its ELF notes. ownSigningIdentifier lets
 * dl_iterate_phdr call findInMainProgram on the first loaded object, the program itself. That
 * callback walks the object's PT_NOTE segments for a note with the owner and type below, and
 * copies the descriptor up to its first NUL.
 */
#include "platform/crash/SigningIdentity.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <string_view>

namespace quillmere::crash {
namespace {

// The signing note: owner "Quillmere", type 1, descriptor
// "<signing identifier>\0<team identifier>\0".
constexpr std::string_view kNoteOwner = "Quillmere";
constexpr ElfW(Word) kNoteType = 1;

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

int findInMainProgram(dl_phdr_info* info, size_t, void* out) {
  // The first object listed is the program itself.
  auto* identifier = static_cast<std::string*>(out);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    std::size_t left = segment.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) header;
      std::memcpy(&header, p, sizeof header);
      // Names and descriptors are each padded to 4 bytes, so this is the distance to the next
      // note.
      const std::size_t size = sizeof header + align4(header.n_namesz) + align4(header.n_descsz);
      if (size > left) break;
      const auto* name = reinterpret_cast<const char*>(p + sizeof header);
      const auto* desc = reinterpret_cast<const char*>(p + sizeof header + align4(header.n_namesz));
      // The name size counts the terminating NUL, so a match needs 10 bytes for the nine-letter
      // owner.
      if (header.n_type == kNoteType && header.n_namesz == kNoteOwner.size() + 1 &&
          std::string_view(name, kNoteOwner.size()) == kNoteOwner) {
        *identifier = std::string(desc, strnlen(desc, header.n_descsz));
        return 1;
      }
      p += size;
      left -= size;
    }
  }
  // Returning 1 in every case stops the iteration after the first object, whether or not a note
  // was found.
  return 1;
}

}  // namespace

std::string ownSigningIdentifier() {
  std::string identifier;
  dl_iterate_phdr(findInMainProgram, &identifier);
  return identifier;
}

}  // namespace quillmere::crash
