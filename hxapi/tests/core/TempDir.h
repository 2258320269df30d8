/*
 * Creates a uniquely named directory on construction and deletes it on destruction; copying is
 * disabled so that one object owns the path.
 */
#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace hxtest {

class TempDir {
 public:
  TempDir() {
    // Shared by all instances, so several directories in one process get different names.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("hxapi-core-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The overload with an error code reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace hxtest
