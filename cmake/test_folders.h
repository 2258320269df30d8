// The folders of a test process of its own (test_folders.cpp).
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace hxtest {

// Makes the folders and points the process's settings at them: the folder made, or an empty path
// when none was needed (a test's own process) or it could not be made (`*failed`, said on stderr).
std::filesystem::path UsePrivateFolders(bool* failed);
// Removes `folder` when this is the process `maker` that made it.
void RemovePrivateFolders(const std::filesystem::path& folder, pid_t maker);

}  // namespace hxtest
