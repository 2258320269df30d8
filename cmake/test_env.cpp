// Runs a test program that has no test main of its own (hx_test_env PROGRAM ARGS...) in folders of
// its own, as every gtest program runs (test_folders.cpp); its exit status is the program's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "test_folders.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hx_test_env PROGRAM [ARGS...]\n");
        return 2;
    }
    bool failed = false;
    const pid_t maker = ::getpid();
    const std::filesystem::path folder = hxtest::UsePrivateFolders(&failed);
    int status = 1;
    if (!failed) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execv(argv[1], argv + 1);
            std::fprintf(stderr, "hx_test_env: cannot run %s: %s\n", argv[1], std::strerror(errno));
            ::_exit(127);
        }
        int waited = 0;
        if (child > 0) {
            pid_t got;
            do {
                got = ::waitpid(child, &waited, 0);
            } while (got < 0 && errno == EINTR);
            if (got == child) status = WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited);
        }
    }
    hxtest::RemovePrivateFolders(folder, maker);
    return status;
}
