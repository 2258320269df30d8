// Prints the width of a pointer in bits. Linked as the host is, so that it starts only where the
// host's run-time libraries are present and the kernel runs programs of this width.

#include <cstdio>

#include "platform/errors.h"

int main() {
    SetLastError(0);  // a call into the platform library, so that it is loaded as the host loads it
    std::printf("%zu\n", sizeof(void*) * 8);
    return 0;
}
