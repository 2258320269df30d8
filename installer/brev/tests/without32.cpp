// Runs a program as a kernel without 32-bit support would: any 32-bit code that makes a system call
// is ended there, while 64-bit programs run as usual.
//
//   brev_without32 <program> [<argument>...]
// Exits with 77 (skipped) when the filter cannot be set, otherwise as the program does.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: brev_without32 <program> [<argument>...]\n");
        return 2;
    }
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::printf("brev_without32: no system call filter here: %s\n", std::strerror(errno));
        return 77;
    }
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "brev_without32: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
