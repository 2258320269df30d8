#pragma once
// The tool's readers take paths: each fuzz input goes through a file of its own process.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::string& writeFuzzInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    std::atexit([] { std::remove(((std::filesystem::temp_directory_path() / "fwupdate_fuzz_").string() + std::to_string(getpid())).c_str()); });
    return (std::filesystem::temp_directory_path() / "fwupdate_fuzz_").string() + std::to_string(getpid());
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}
