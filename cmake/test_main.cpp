// The main of every test program: the program runs in folders of its own (test_folders.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_folders.h"

int main(int argc, char** argv) {
    bool failed = false;
    const pid_t maker = ::getpid();
    const std::filesystem::path folder = hxtest::UsePrivateFolders(&failed);
    int status = 1;
    if (!failed) {
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    hxtest::RemovePrivateFolders(folder, maker);
    return status;
}
