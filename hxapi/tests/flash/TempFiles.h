/*
 * Keeps a test's files in a directory of their own, which the destructor deletes with its
 * contents.
 */
#pragma once
// Files for one test in a fresh temporary directory, removed with it.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace flashtest {

class TempFiles {
public:
  TempFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hxflash-XXXXXX").string();
    // mkdtemp fills in the X's in place; on failure dir_ stays empty and the destructor removes
    // nothing.
    if (char* made = mkdtemp(pattern.data())) dir_ = made;
  }
  ~TempFiles() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of this statement, so the file is complete on return.
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

private:
  std::string dir_;
};

}  // namespace flashtest
