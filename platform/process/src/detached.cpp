#include "platform/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace platform {

DetachedStart startDetached(int program, char* const argv[], char* const envp[], DetachedProcess* started) {
    int report[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        for (int fd : {report[0], report[1], go[0], go[1]})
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
