#include "platform/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/shm.h"

namespace platform {

namespace {

// "<prefix><pid>.log" into `out` (room for the prefix and 32 more); async-signal-safe.
void LogName(const std::string& prefix, pid_t pid, char* out) {
    std::memcpy(out, prefix.data(), prefix.size());
    char digits[24];
    int n = 0;
    unsigned long value = static_cast<unsigned long>(pid);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    char* at = out + prefix.size();
    while (n) *at++ = digits[--n];
    std::memcpy(at, ".log", 5);
}

}  // namespace

DetachedStart startDetached(int program, char* const argv[], char* const envp[], DetachedProcess* started) {
    // The program's standard error goes to "<runtime>/log/<program>.<pid>.log": what it says as it
    // ends (a sanitizer's report among it) is kept. Everything the child needs is made here.
    std::string why;
    const int logFolder = OpenRuntimeFolder("log", &why);
    if (logFolder < 0) std::fprintf(stderr, "detached start: standard error on /dev/null: %s\n", why.c_str());
    const char* base = std::strrchr(argv[0], '/');
    std::string prefix = std::string(base ? base + 1 : argv[0]).substr(0, 200) + ".";
    char logName[256];
    int report[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        for (int fd : {report[0], report[1], go[0], go[1], logFolder})
            if (fd >= 0) ::close(fd);
        return DetachedStart::noPipe;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        // Only async-signal-safe calls from here to the exec.
        ::close(report[0]);
        ::close(go[1]);
        const pid_t server = ::fork();
        if (server == 0) {
            ::setsid();
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &dfl, nullptr);
            // Out of the way of the standard descriptors first.
            int exe = program;
            if (exe >= 0 && exe < 3) exe = ::fcntl(exe, F_DUPFD_CLOEXEC, 3);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            if (logFolder >= 0) {
                LogName(prefix, ::getpid(), logName);
                const int log =
                    ::openat(logFolder, logName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (log >= 0) ::dup2(log, 2);
            }
            if (exe < 0) ::_exit(127);
            if (exe != 3 && (::dup2(exe, 3) != 3 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0)) ::_exit(127);
            ::close_range(4, ~0u, 0);
            ::syscall(SYS_execveat, 3, "", argv, envp, AT_EMPTY_PATH);
            // A script's interpreter opens it by the descriptor's name: that one stays open for it.
            if (errno == ENOENT && ::fcntl(3, F_SETFD, 0) == 0) ::syscall(SYS_execveat, 3, "", argv, envp, AT_EMPTY_PATH);
            ::_exit(127);
        }
        ssize_t written = ::write(report[1], &server, sizeof server);
        (void)written;
        // Stays until the starter holds a handle on the server, so its pid cannot be reused before.
        char byte = 0;
        ssize_t got = ::read(go[0], &byte, 1);
        (void)got;
        ::_exit(server > 0 ? 0 : 1);
    }
    ::close(report[1]);
    ::close(go[0]);
    if (logFolder >= 0) ::close(logFolder);
    if (middle < 0) {
        ::close(report[0]);
        ::close(go[1]);
        return DetachedStart::noFork;
    }
    pid_t server = -1;
    ssize_t n;
    do {
        n = ::read(report[0], &server, sizeof server);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    const bool reported = n == static_cast<ssize_t>(sizeof server) && server > 0;
    int ended = -1;
    int endedError = 0;
    if (reported) {
        ended = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
        if (ended < 0) endedError = errno;
    }
    const char byte = 1;
    ssize_t written = ::write(go[1], &byte, 1);
    (void)written;
    ::close(go[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!reported) return DetachedStart::noFork;
    started->pid = server;
    started->ended = ended;
    started->endedError = endedError;
    return DetachedStart::started;
}

}  // namespace platform
