// A host without "call": loads and unloads the modules it is given.

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        void* module = ::dlopen(argv[i], RTLD_NOW);
        std::printf("bare: %s %s\n", module ? "loaded" : "failed to load", argv[i]);
        if (module) ::dlclose(module);
    }
    return 0;
}
