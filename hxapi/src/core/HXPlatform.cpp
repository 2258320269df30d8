#include "core/HXPlatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace fs = std::filesystem;

namespace {

// Callers build paths with either separator.
fs::path toPath(const std::string& text) {
  std::string portable = text;
  std::replace(portable.begin(), portable.end(), '\\', '/');
  return fs::path(portable);
}

void removeTree(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entryEc;
    // symlink_status: a link is removed as a link, never followed into its target.
    const fs::file_status status = it->symlink_status(entryEc);
    if (!entryEc && fs::is_directory(status)) {
      removeTree(it->path());
    } else {
      fs::remove(it->path(), entryEc);
    }
  }
  fs::remove(directory, ec);
}

// O_NONBLOCK keeps a pipe or device from blocking the open; a regular file ignores it.
constexpr int kReadNoFollow = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A stream over `fd` when it is a regular file; closes `fd` otherwise.
FILE* regularStream(int fd) {
  if (fd < 0) return nullptr;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

struct CpuFeatures {
  bool ssse3 = false;
  bool avx2 = false;
  bool avx512 = false;
  bool avx512vbmi = false;

  CpuFeatures() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf < 1 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return;
    ssse3 = (ecx & (1u << 9)) != 0;
    // The wide registers count only when the system saves them (OSXSAVE, then XCR0).
    const bool osxsave = (ecx & (1u << 27)) != 0;
    const bool avx = (ecx & (1u << 28)) != 0;
    if (!osxsave || !avx || maxLeaf < 7) return;
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    const bool ymmSaved = (xcr0Low & 0x6u) == 0x6u;           // SSE and AVX state
    const bool zmmSaved = ymmSaved && (xcr0Low & 0xE0u) == 0xE0u;  // opmask and both ZMM halves
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    avx2 = ymmSaved && (ebx & (1u << 5)) != 0;
    // F (bit 16), BW (bit 30) and VL (bit 31).
    avx512 = avx2 && zmmSaved && (ebx & (1u << 16)) != 0 && (ebx & (1u << 30)) != 0 && (ebx & (1u << 31)) != 0;
    avx512vbmi = avx512 && (ecx & (1u << 1)) != 0;
#endif
  }
};

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features;
  return features;
}

}  // namespace

bool createDirectory(const std::string& path) {
  std::error_code ec;
  fs::create_directory(toPath(path), ec);
  return true;
}

bool directoryExists(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(toPath(path), ec);
}

std::vector<std::string> listFiles(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(toPath(directory), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entryEc;
    if (!it->is_directory(entryEc)) {
      names.push_back(it->path().filename().string());
    }
  }
  return names;
}

void removeDirectoryTree(const std::string& directory) {
  const fs::path root = toPath(directory);
  // Never the whole file system, the working directory or its parent, however they are written.
  const fs::path normal = root.lexically_normal();
  const fs::path last = normal.has_filename() ? normal.filename() : normal.parent_path().filename();
  if (normal.empty() || normal == normal.root_path() || last.empty() || last == "." || last == "..") {
    return;
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(root, ec);
  if (ec || !fs::exists(status)) {
    return;
  }
  if (fs::is_symlink(status)) {
    // The named link goes, whatever it points to stays.
    fs::remove(root, ec);
    return;
  }
  removeTree(root);
}

FILE* openRegularFile(const std::string& path) {
  return regularStream(::open(toPath(path).c_str(), kReadNoFollow));
}

HXFolder HXFolder::open(const std::string& path, const std::string& name) {
  const int parent = ::open(toPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return HXFolder();
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(parent);
  return HXFolder(fd);
}

HXFolder::HXFolder(HXFolder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HXFolder& HXFolder::operator=(HXFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HXFolder::~HXFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> HXFolder::listRegularFiles() const {
  std::vector<std::string> names;
  if (fd_ < 0) return names;
  // The listing gets its own descriptor: closedir closes it, and reading moves its position.
  const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      regular = ::fstatat(listing, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
    }
    if (regular) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

FILE* HXFolder::openRegularFile(const char* name) const {
  if (fd_ < 0 || name == nullptr) return nullptr;
  return regularStream(::openat(fd_, name, kReadNoFollow));
}

bool cpuHasSSSE3() { return cpuFeatures().ssse3; }

bool hasSSSE3() { return cpuHasSSSE3(); }

bool cpuHasAVX2() { return cpuFeatures().avx2; }

bool cpuHasAVX512() { return cpuFeatures().avx512; }

bool cpuHasAVX512VBMI() { return cpuFeatures().avx512vbmi; }
