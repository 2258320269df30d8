#pragma once
// Starting a program detached from this process: in a session of its own, with no terminal, not
// as a child of this process.

#include <sys/types.h>

namespace platform {

enum class DetachedStart { started, noPipe, noFork };

struct DetachedProcess {
    pid_t pid = -1;
    int ended = -1;      // a descriptor that turns readable when the program ends, or -1
    int endedError = 0;  // why `ended` is -1 (errno), 0 when it was taken
};

// Runs the program open as `program` (the descriptor of the file that was checked, so nothing can
// be swapped in before the start; the caller keeps it) with `argv` and `envp`: a signal mask
// cleared, SIGPIPE at its default, stdin and stdout on /dev/null, stderr in
// "<runtime>/log/<program>.<pid>.log" (the runtime folder of platform/shm.h, <program> the file name
// of argv[0]; /dev/null when that folder is refused, which is said on this process's stderr) and no
// other descriptor (a script keeps its own as 3, where its interpreter reads it). The program's exit status is 127
// when it could not be executed. `ended` is taken before the program is reparented, so its pid
// cannot have been reused; the caller owns it. `started` is filled only on DetachedStart::started.
// Only async-signal-safe calls run between the forks and the exec: argv and envp are built before.
DetachedStart startDetached(int program, char* const argv[], char* const envp[], DetachedProcess* started);

}  // namespace platform
