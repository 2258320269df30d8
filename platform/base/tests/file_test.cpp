// Unshared writers of a file exclude each other, and a refused one leaves the file as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/shm.h"
#include "platform/strings.h"

namespace {

class FileShareTest : public ::testing::Test {
protected:
    FileShareTest()
        : folder_(std::filesystem::temp_directory_path() / ("hx-file-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder_);
        path_ = (folder_ / "image").string();
        std::ofstream(path_) << "old contents";
    }
    ~FileShareTest() override { std::filesystem::remove_all(folder_); }
    std::string Contents() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    HANDLE Open(DWORD access, DWORD share, DWORD disposition) const {
        return CreateFileW(platform::toUtf16(path_).c_str(), access, share, nullptr, disposition, 0, nullptr);
    }
    std::filesystem::path folder_;
    std::string path_;
};

TEST_F(FileShareTest, ASecondUnsharedWriterFailsWithoutTruncating) {
    HANDLE first = Open(GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Contents(), "old contents");
    // Readers and shared openers are not locked out.
    HANDLE reader = Open(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);

    // A section of the file keeps the lock after the handle is closed.
    HANDLE mapping = CreateFileMappingW(first, nullptr, PAGE_READWRITE, 0, 100, nullptr);
    ASSERT_NE(mapping, nullptr);
    CloseHandle(first);
    EXPECT_EQ(Open(GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    CloseHandle(mapping);

    HANDLE second = Open(GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(std::filesystem::file_size(path_), 0u);  // truncated once the lock was held
    CloseHandle(second);
}

}  // namespace
