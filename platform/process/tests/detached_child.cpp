// Started detached by the tests: says one line on standard error and ends; with "overflow" it
// first adds past INT_MAX, which the sanitizer build reports and ends on.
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
    return 0;
}
