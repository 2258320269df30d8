#pragma once
// Starting the peer program of the two-process tests on one end of a socket pair.

#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

// The peer serves (or calls, as "client") a TestNode with `tag` on `fd`, which it gets as descriptor 3.
inline pid_t SpawnPeer(int fd, const char* role, int tag) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 3);  // dup2 clears close-on-exec
    std::string tagText = std::to_string(tag);
    char* argv[] = {const_cast<char*>(HX_COM_REMOTE_PEER), const_cast<char*>("3"), const_cast<char*>(role),
                    tagText.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, HX_COM_REMOTE_PEER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

inline int ExitOf(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}
