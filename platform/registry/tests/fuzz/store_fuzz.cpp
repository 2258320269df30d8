// libFuzzer entry for the registry store's file. With the first byte odd, the rest is sealed with a
// correct end record first, so that the fuzzer reaches the records instead of stopping at the
// checksum. A store that parses must read back the same from its own text form, and the store file
// named by HX_REGISTRY_PATH must take the same bytes without harm.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store.h"

namespace {

uint64_t seal(const std::string& body) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : body) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

const std::string& storeFile() {
    static const std::string path = [] {
        const std::string dir = (std::filesystem::temp_directory_path() / "hx_registry_fuzz_").string() + std::to_string(getpid());
        ::mkdir(dir.c_str(), 0700);
        const std::string file = dir + "/registry";
        ::setenv("HX_REGISTRY_PATH", file.c_str(), 1);
        // Rebuilt from the process id: the static path is gone by the time exit handlers run.
        std::atexit([] {
            const std::string d = (std::filesystem::temp_directory_path() / "hx_registry_fuzz_").string() + std::to_string(getpid());
            for (const char* name : {"/registry", "/registry.lock", "/registry.new"}) std::remove((d + name).c_str());
            ::rmdir(d.c_str());
        });
        return file;
    }();
    return path;
}

// A new file each time, so the store sees a changed file and reads it again.
void replaceStoreFile(const std::string& text) {
    const std::string temp = storeFile() + ".new";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(temp.c_str(), storeFile().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        char end[32];
        std::snprintf(end, sizeof end, "E %016llx\n", static_cast<unsigned long long>(seal(text)));
        text += end;
    }

    using namespace hx::registry;
    Tree tree;
    std::string why;
    if (parse(text, tree, why)) {
        const std::string once = serialize(tree);
        Tree again;
        if (!parse(once, again, why) || serialize(again) != once) {
            std::fprintf(stderr, "a parsed store does not read back from its own text form: %s\n", why.c_str());
            std::abort();
        }
    } else if (why.empty()) {
        std::fprintf(stderr, "a refused store gives no reason\n");
        std::abort();
    }

    replaceStoreFile(text);
    Store::instance().read([](const Tree&) { return LONG(0); });
    return 0;
}
