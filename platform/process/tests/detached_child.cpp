// Started detached by the tests: says one line on standard error and ends; with "overflow" it
// first adds past INT_MAX, which the sanitizer build reports and ends on; with "name" it says its
// short process name too.
#include <climits>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    std::fprintf(stderr, "detached child says this on stderr\n");
    std::fflush(stderr);
    if (argc > 1 && std::strcmp(argv[1], "overflow") == 0) {
        volatile int big = INT_MAX;
        const int past = big + 1;
        std::printf("%d\n", past);
    }
    if (argc > 1 && std::strcmp(argv[1], "name") == 0) {
        char name[32] = {};
        if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
            if (!std::fgets(name, sizeof name, comm)) name[0] = '\0';
            std::fclose(comm);
        }
        std::fprintf(stderr, "name %s", name);
    }
    return 0;
}
