/*
 * Reads a program's signing identifier and team from an ELF note, and checks running processes
 * against a parsed requirement. signingInformationOfExecutable opens the file through File,
 * requires an ELF header of this machine's word size, then looks in note sections named
 * kNoteSection or, when the section header condition fails, in note segments, passing each block
 * to findNote. parseRequirement turns the one accepted text form into a Requirement, and
 * processMeetsRequirement compares it with the note of /proc/<pid>/exe.
 */
#include "platform/xpc/CodeSigning.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace quillmere::xpc {
namespace {

constexpr std::string_view kNoteSection = ".note.quillmere.signing";
constexpr std::string_view kNoteOwner = "Quillmere";  // the owner name, without its NUL
constexpr ElfW(Word) kNoteType = 1;
// Far more than any note or section-name table needs; keeps a hostile file
// from making the reader allocate without bound.
constexpr std::size_t kMaxRead = 1 << 20;

// Owns one read-only descriptor and closes it on destruction; copying is deleted so it is closed
// only once.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool isOpen() const { return fd_ >= 0; }

  // pread reads at an absolute offset, so no file position is shared between calls. A zero return
  // (end of file before size bytes) fails instead of looping for ever.
  bool read(std::uint64_t offset, void* buffer, std::size_t size) const {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
      ssize_t got = ::pread(fd_, out, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += static_cast<std::uint64_t>(got);
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // The size is refused before allocating: a header claiming 2 MiB returns none without touching
  // memory.
  std::optional<std::vector<char>> readBlock(std::uint64_t offset, std::uint64_t size) const {
    if (size > kMaxRead) return std::nullopt;
    std::vector<char> block(static_cast<std::size_t>(size));
    if (!read(offset, block.data(), block.size())) return std::nullopt;
    return block;
  }

 private:
  int fd_;
};

// Rounds up to a multiple: alignUp(22, 4) = 25 / 4 * 4 = 24, and alignUp(24, 4) stays 24.
std::size_t alignUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Looks through a block of ELF notes for ours. Notes are 4-aligned, or
// 8-aligned in a segment that is.
std::optional<SigningInformation> findNote(const std::vector<char>& block, std::size_t alignment) {
  // Any alignment other than 8, including 0 and 1, is treated as 4.
  alignment = alignment == 8 ? 8 : 4;
  std::size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= block.size()) {
    ElfW(Nhdr) header;
    std::memcpy(&header, block.data() + at, sizeof header);
    std::size_t nameAt = at + sizeof header;
    // With a 12-byte header at 0 and n_namesz 10, nameAt is 12 and descAt is alignUp(22, 4) = 24.
    std::size_t descAt = alignUp(nameAt + header.n_namesz, alignment);
    std::size_t end = alignUp(descAt + header.n_descsz, alignment);
    // The two single-size tests keep the following sum from wrapping. Because nameAt + n_namesz <=
    // descAt, this one bound also keeps the name view inside the block.
    if (header.n_namesz > block.size() || header.n_descsz > block.size() || descAt + header.n_descsz > block.size()) {
      return std::nullopt;
    }
    std::string_view name(block.data() + nameAt, header.n_namesz);
    // The owner must be exactly the ten bytes "Quillmere" plus its NUL.
    if (header.n_type == kNoteType && name.size() == kNoteOwner.size() + 1 && name.substr(0, kNoteOwner.size()) == kNoteOwner &&
        name.back() == '\0') {
      // Descriptor: identifier NUL [team NUL]; anything after is ignored.
      std::string_view desc(block.data() + descAt, header.n_descsz);
      SigningInformation info;
      std::size_t firstEnd = desc.find('\0');
      // A descriptor with no NUL after the identifier ends the search for the whole block.
      if (firstEnd == std::string_view::npos) return std::nullopt;
      info.identifier = std::string(desc.substr(0, firstEnd));
      std::string_view rest = desc.substr(firstEnd + 1);
      std::size_t secondEnd = rest.find('\0');
      // A team without its closing NUL is left unset.
      if (secondEnd != std::string_view::npos) info.teamIdentifier = std::string(rest.substr(0, secondEnd));
      return info;
    }
    // Stops if the aligned end did not move forward, so the loop cannot stall or go backwards.
    if (end <= at) return std::nullopt;
    at = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SigningInformation> signingInformationOfExecutable(const std::string& path) {
  File file(path);
  if (!file.isOpen()) return std::nullopt;
  ElfW(Ehdr) header;
  if (!file.read(0, &header, sizeof header)) return std::nullopt;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
#if __ELF_NATIVE_CLASS == 64
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
#else
  if (header.e_ident[EI_CLASS] != ELFCLASS32) return std::nullopt;
#endif
  // Readable ELF without our note: both fields empty, unlike nullopt, which means unreadable.
  SigningInformation none;

  // By name among the section headers: the note the linker placed, or one
  // that objcopy added (which need not be loaded, so no segment holds it).
  if (header.e_shoff != 0 && header.e_shentsize == sizeof(ElfW(Shdr)) && header.e_shstrndx < header.e_shnum) {
    // The product is taken in 64 bits, so it cannot wrap before readBlock compares it with
    // kMaxRead.
    auto sections = file.readBlock(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(ElfW(Shdr)));
    if (!sections) return std::nullopt;
    auto sectionAt = [&](std::size_t index) {
      ElfW(Shdr) section;
      std::memcpy(&section, sections->data() + index * sizeof section, sizeof section);
      return section;
    };
    // e_shstrndx < e_shnum was checked above, so this entry lies inside the block read.
    ElfW(Shdr) names = sectionAt(header.e_shstrndx);
    auto nameTable = file.readBlock(names.sh_offset, names.sh_size);
    if (!nameTable) return std::nullopt;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
      ElfW(Shdr) section = sectionAt(i);
      if (section.sh_type != SHT_NOTE || section.sh_name >= nameTable->size()) continue;
      const char* name = nameTable->data() + section.sh_name;
      std::size_t room = nameTable->size() - section.sh_name;
      // A name that runs to the table's end without a NUL is skipped.
      if (::strnlen(name, room) == room || kNoteSection != name) continue;
      auto block = file.readBlock(section.sh_offset, section.sh_size);
      if (!block) return std::nullopt;
      if (auto info = findNote(*block, section.sh_addralign)) return info;
    }
    // When section headers are usable, program headers are never consulted, even if no section
    // held the note.
    return none;
  }

  // A program whose section headers were stripped away: the note segments.
  if (header.e_phoff == 0 || header.e_phentsize != sizeof(ElfW(Phdr))) return none;
  auto segments = file.readBlock(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)));
  if (!segments) return std::nullopt;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    std::memcpy(&segment, segments->data() + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_NOTE) continue;
    auto block = file.readBlock(segment.p_offset, segment.p_filesz);
    // An unreadable or oversized segment is skipped rather than failing the whole lookup.
    if (!block) continue;
    if (auto info = findNote(*block, segment.p_align)) return info;
  }
  return none;
}

std::optional<SigningInformation> SigningServices::copySelfSigningInformation() const {
  return signingInformationOfExecutable("/proc/self/exe");
}

const SigningServices& ownSigningServices() {
  // Built once, on the first call.
  static const SigningServices services;
  return services;
}

std::optional<Requirement> parseRequirement(std::string_view text) {
  constexpr std::string_view kHead = "identifier \"";
  constexpr std::string_view kMiddle = "\" and anchor apple generic and certificate leaf[subject.OU] = \"";
  // Example: identifier "a.b" and anchor apple generic and certificate leaf[subject.OU] = "T1"
  // gives identifier a.b and team T1.
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  std::size_t identifierEnd = text.find('"');
  if (identifierEnd == std::string_view::npos || identifierEnd == 0) return std::nullopt;
  Requirement requirement;
  requirement.identifier = std::string(text.substr(0, identifierEnd));
  // The identifier's closing quote stays in text, as the first character kMiddle must match.
  text.remove_prefix(identifierEnd);
  if (!text.starts_with(kMiddle)) return std::nullopt;
  text.remove_prefix(kMiddle.size());
  std::size_t teamEnd = text.find('"');
  // The team's quote must be the last character; anything after it rejects the text.
  if (teamEnd == std::string_view::npos || teamEnd == 0 || teamEnd + 1 != text.size()) return std::nullopt;
  requirement.teamIdentifier = std::string(text.substr(0, teamEnd));
  return requirement;
}

bool processMeetsRequirement(pid_t pid, const Requirement& requirement) {
  // Zero and negative ids are refused before any /proc path is built.
  if (pid <= 0) return false;
  auto info = signingInformationOfExecutable("/proc/" + std::to_string(pid) + "/exe");
  // A note without a team never matches, even a Requirement whose teamIdentifier is empty.
  return info && info->identifier == requirement.identifier && info->teamIdentifier == requirement.teamIdentifier;
}

}  // namespace quillmere::xpc
