/*
 * Reads section tables, symbol names and dynamic entries straight from a 64-bit ELF file, without
 * loading it. Each of the three public functions opens its own ElfFile, whose constructor checks
 * the header and reads the section table and section names; valid() has to be asked before
 * anything else is used. Section bytes are then fetched on demand through contents(), and offsets
 * found inside them are compared with the table size before they become pointers.
 */
#include "elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::detail {
namespace {

// Succeeds only when all size bytes were read; reaching the end of the file early counts as
// failure. pread takes the offset explicitly, so reads do not depend on a file position.
bool readAt(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* p = static_cast<char*>(buffer);
    while (size) {
        const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Upper bound of 64 MiB for one section, so that a size field in the file cannot demand a huge
// allocation.
constexpr uint64_t kMaxSection = 64u << 20;

class ElfFile {
public:
    explicit ElfFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        // The entry size must match Elf64_Shdr because the table is read below as an array of that
        // struct. A count of zero is refused here, which lets an empty sections_ stand for an
        // invalid file.
        if (!readAt(fd_, &header_, sizeof header_, 0) || std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0 ||
            header_.e_ident[EI_CLASS] != ELFCLASS64 || header_.e_shentsize != sizeof(Elf64_Shdr) ||
            header_.e_shnum == 0 || header_.e_shnum > 65000 || header_.e_shstrndx >= header_.e_shnum)
            return;
        sections_.resize(header_.e_shnum);
        if (!readAt(fd_, sections_.data(), sections_.size() * sizeof(Elf64_Shdr), header_.e_shoff)) {
            sections_.clear();
            return;
        }
        auto names = contents(sections_[header_.e_shstrndx]);
        if (!names) {
            sections_.clear();
            return;
        }
        names_ = std::move(*names);
        // Ends a last name that the file left unterminated, so every offset below names_.size()
        // yields a proper C string.
        names_.push_back('\0');
    }
    ~ElfFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    bool valid() const { return !sections_.empty(); }
    const Elf64_Ehdr& header() const { return header_; }
    const std::vector<Elf64_Shdr>& sections() const { return sections_; }
    const char* sectionName(const Elf64_Shdr& s) const {
        return s.sh_name < names_.size() ? names_.data() + s.sh_name : "";
    }

    // Returns nothing for sections without bytes in the file (SHT_NOBITS), empty or oversized
    // ones, and failed reads; a returned vector therefore holds at least one byte.
    std::optional<std::vector<char>> contents(const Elf64_Shdr& s) const {
        if (s.sh_type == SHT_NOBITS || s.sh_size == 0 || s.sh_size > kMaxSection) return std::nullopt;
        std::vector<char> data(s.sh_size);
        if (!readAt(fd_, data.data(), data.size(), s.sh_offset)) return std::nullopt;
        return data;
    }

    // A program asks for an interpreter; a shared library does not.
    bool isProgram() const {
        if (header_.e_type == ET_EXEC) return true;
        if (header_.e_phentsize != sizeof(Elf64_Phdr)) return false;
        for (unsigned i = 0; i < header_.e_phnum; ++i) {
            Elf64_Phdr ph{};
            if (readAt(fd_, &ph, sizeof ph, header_.e_phoff + i * sizeof(Elf64_Phdr)) && ph.p_type == PT_INTERP)
                return true;
        }
        return false;
    }

private:
    int fd_;
    Elf64_Ehdr header_{};
    std::vector<Elf64_Shdr> sections_;
    std::vector<char> names_;
};

}  // namespace

std::optional<std::vector<char>> readElfSection(const std::string& path, const char* name, const std::string& magic,
                                                size_t minSize, bool* isProgram) {
    ElfFile file(path);
    if (!file.valid()) return std::nullopt;
    for (const auto& s : file.sections()) {
        // A section that fails a test is passed over rather than ending the search, so a later one
        // with the same name can still match.
        if (std::strcmp(file.sectionName(s), name) != 0 || s.sh_size < minSize) continue;
        auto data = file.contents(s);
        if (!data || data->size() < magic.size() || std::memcmp(data->data(), magic.data(), magic.size()) != 0)
            continue;
        if (isProgram) *isProgram = file.isProgram();
        return data;
    }
    return std::nullopt;
}

std::vector<std::string> definedDynamicSymbols(const std::string& path) {
    std::vector<std::string> result;
    ElfFile file(path);
    if (!file.valid()) return result;
    for (const auto& s : file.sections()) {
        // For a symbol table, sh_link is the index of the section holding its strings; it comes
        // from the file, so it is bounded before it is used as an index.
        if (s.sh_type != SHT_DYNSYM || s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= file.sections().size())
            continue;
        auto symbols = file.contents(s);
        auto strings = file.contents(file.sections()[s.sh_link]);
        if (!symbols || !strings) continue;
        strings->push_back('\0');
        // The division drops an incomplete last entry: 50 bytes at 24 per symbol give 2 symbols.
        const size_t count = symbols->size() / sizeof(Elf64_Sym);
        for (size_t i = 0; i < count; ++i) {
            Elf64_Sym sym;
            std::memcpy(&sym, symbols->data() + i * sizeof(Elf64_Sym), sizeof sym);
            if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strings->size()) continue;
            const char* symName = strings->data() + sym.st_name;
            if (*symName) result.emplace_back(symName);
        }
    }
    return result;
}

std::optional<DynamicLinks> dynamicLinks(const std::string& path) {
    ElfFile file(path);
    DynamicLinks result;
    if (!file.valid()) return result;  // no library the loader takes
    for (const auto& s : file.sections()) {
        if (s.sh_type != SHT_DYNAMIC || s.sh_link >= file.sections().size()) continue;
        auto entries = file.contents(s);
        auto strings = file.contents(file.sections()[s.sh_link]);
        if (!entries) continue;
        if (!strings) return std::nullopt;
        strings->push_back('\0');
        const size_t count = entries->size() / sizeof(Elf64_Dyn);
        for (size_t i = 0; i < count; ++i) {
            Elf64_Dyn entry;
            std::memcpy(&entry, entries->data() + i * sizeof(Elf64_Dyn), sizeof entry);
            // DT_NULL ends the dynamic array; entries after it are padding and must not be read as
            // links.
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH && entry.d_tag != DT_NEEDED) continue;
            // A text the loader would read past the table is not one this file can be trusted with.
            if (entry.d_un.d_val >= strings->size() - 1) return std::nullopt;
            const char* text = strings->data() + entry.d_un.d_val;
            if (entry.d_tag == DT_NEEDED) {
                result.needed.emplace_back(text);
            } else {
                result.searchPaths.emplace_back(text);
                // Stays true once any DT_RUNPATH was seen, whatever the order of the entries.
                result.hasRunpath = result.hasRunpath || entry.d_tag == DT_RUNPATH;
            }
        }
    }
    return result;
}

}  // namespace platform::detail
