#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/HXPlatform.h"
#include "core/TempDir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

std::string withBackslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// root/ a.png b.png sub/(c.png deeper/d.png) dirlink -> outside/ filelink -> outside/keep.txt
class CoreDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    outside_ = tmp_.path() / "outside";
    fs::create_directories(root_ / "sub" / "deeper");
    fs::create_directories(outside_);
    touch(root_ / "a.png");
    touch(root_ / "b.png");
    touch(root_ / "sub" / "c.png");
    touch(root_ / "sub" / "deeper" / "d.png");
    touch(outside_ / "keep.txt");
    fs::create_directory_symlink(outside_, root_ / "dirlink");
    fs::create_symlink(outside_ / "keep.txt", root_ / "filelink");
  }

  hxtest::TempDir tmp_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(CoreDirectories, ListFilesSkipsDirectories) {
  EXPECT_THAT(listFiles(root_.string()), UnorderedElementsAre("a.png", "b.png", "filelink"));
  EXPECT_THAT(listFiles(withBackslashes(root_.string())),
              UnorderedElementsAre("a.png", "b.png", "filelink"));
  EXPECT_THAT(listFiles((root_ / "sub").string()), UnorderedElementsAre("c.png"));
  EXPECT_TRUE(listFiles((root_ / "missing").string()).empty());
  EXPECT_TRUE(listFiles((root_ / "a.png").string()).empty());
}

TEST_F(CoreDirectories, RemoveTreeNeverFollowsLinks) {
  removeDirectoryTree(withBackslashes(root_.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
}

TEST_F(CoreDirectories, RemoveTreeOfALinkRemovesOnlyTheLink) {
  removeDirectoryTree((root_ / "dirlink").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dirlink")));
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
  EXPECT_TRUE(fs::exists(root_ / "a.png"));
}

// Paths that name the working directory or its parent are refused however they are written; run
// from root/sub/deeper, so a refusal that failed would only reach this test's own tree. (The root
// of the file system is refused by the same rule; no test hands it over.)
TEST_F(CoreDirectories, RemoveTreeRefusesTheWorkingDirectoryAndItsParent) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_ / "sub" / "deeper");
  for (const char* path : {"", ".", "..", "./", "../", ".\\", "..\\", "x/..", "x/../..", "./."}) {
    SCOPED_TRACE(path);
    removeDirectoryTree(path);
    EXPECT_TRUE(fs::exists(root_ / "sub" / "deeper" / "d.png"));
    EXPECT_TRUE(fs::exists(root_ / "sub" / "c.png"));
  }
  fs::current_path(previous);
  // A name that merely ends in dots is an ordinary directory.
  fs::create_directories(root_ / "v1..");
  removeDirectoryTree((root_ / "v1..").string());
  EXPECT_FALSE(fs::exists(root_ / "v1.."));
}

TEST_F(CoreDirectories, RemoveTreeOfAMissingDirectoryDoesNothing) {
  removeDirectoryTree((root_ / "missing").string());
  EXPECT_TRUE(fs::exists(root_ / "a.png"));
}

TEST_F(CoreDirectories, DirectoryExists) {
  EXPECT_TRUE(directoryExists(root_.string()));
  EXPECT_TRUE(directoryExists(withBackslashes((root_ / "sub").string())));
  EXPECT_TRUE(directoryExists((root_ / "dirlink").string()));
  EXPECT_FALSE(directoryExists((root_ / "a.png").string()));
  EXPECT_FALSE(directoryExists((root_ / "filelink").string()));
  EXPECT_FALSE(directoryExists((root_ / "missing").string()));
  EXPECT_FALSE(directoryExists(""));
}

TEST_F(CoreDirectories, CreateDirectory) {
  EXPECT_TRUE(createDirectory(withBackslashes((root_ / "new").string())));
  EXPECT_TRUE(fs::is_directory(root_ / "new"));

  EXPECT_TRUE(createDirectory((root_ / "sub").string()));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "c.png")) << "an existing directory stays as it was";

  EXPECT_TRUE(createDirectory((root_ / "no" / "parents").string()));
  EXPECT_FALSE(fs::exists(root_ / "no")) << "no parents are made";
}

TEST(CoreProcessor, Ssse3MatchesTheCompilersView) {
  EXPECT_EQ(cpuHasSSSE3(), hasSSSE3());
  EXPECT_EQ(cpuHasSSSE3(), cpuHasSSSE3());
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(cpuHasSSSE3(), static_cast<bool>(__builtin_cpu_supports("ssse3")));
#else
  EXPECT_FALSE(cpuHasSSSE3());
#endif
}

// The compiler's own test does not look at what the system saves, so it may say yes where ours
// says no, never the other way round.
TEST(CoreProcessor, WideClassesImplyTheCompilersView) {
  EXPECT_EQ(cpuHasAVX2(), cpuHasAVX2());
#if defined(__x86_64__) || defined(__i386__)
  if (cpuHasAVX2()) {
    EXPECT_TRUE(__builtin_cpu_supports("avx2"));
    EXPECT_TRUE(cpuHasSSSE3());
  }
  if (cpuHasAVX512()) {
    EXPECT_TRUE(cpuHasAVX2());
    EXPECT_TRUE(__builtin_cpu_supports("avx512f"));
    EXPECT_TRUE(__builtin_cpu_supports("avx512bw"));
    EXPECT_TRUE(__builtin_cpu_supports("avx512vl"));
  }
#else
  EXPECT_FALSE(cpuHasAVX2());
  EXPECT_FALSE(cpuHasAVX512());
#endif
}

}  // namespace
