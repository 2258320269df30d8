// Stands for the data-access monitor: holds its mutex, says "ready" and waits for its input to end.
#include <unistd.h>

#include <cstdio>

#include "platform/synch.h"

int main() {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"kztnotification_run_mutex");
    if (!mutex) return 1;
    std::puts("ready");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    CloseHandle(mutex);
    return 0;
}
