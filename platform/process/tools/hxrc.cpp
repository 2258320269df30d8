// The resource compiler: writes a C++ source that places a module's resources in its resource
// section (platform/process.h), read back by FindResourceExW from the module's file.
//
//   hxrc OUTPUT.cpp TYPE NUMBER FILE [TYPE NUMBER FILE ...]
//
// TYPE is BITMAP (a .bmp file; stored without its file header, as the bitmap resource holds it),
// STRING (UTF-8 text, stored as UTF-16 without a terminator; one trailing line feed is dropped) or
// a name such as REGISTRY or TYPELIB (the file's bytes as they are).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/strings.h"

namespace {

bool readFile(const char* path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (argc - 2) % 3 != 0) {
        std::fprintf(stderr, "usage: hxrc OUTPUT.cpp TYPE NUMBER FILE [TYPE NUMBER FILE ...]\n");
        return 2;
    }
    std::vector<uint8_t> section(platform::kResourceMagic, platform::kResourceMagic + sizeof platform::kResourceMagic);
    for (int i = 2; i < argc; i += 3) {
        std::string type = argv[i];
        char* end = nullptr;
        const unsigned long number = std::strtoul(argv[i + 1], &end, 10);
        if (!*argv[i + 1] || *end || number > 0xFFFF) {
            std::fprintf(stderr, "hxrc: bad resource number \"%s\"\n", argv[i + 1]);
            return 2;
        }
        std::vector<uint8_t> data;
        if (!readFile(argv[i + 2], data)) {
            std::fprintf(stderr, "hxrc: cannot read %s\n", argv[i + 2]);
            return 1;
        }
        if (type == "BITMAP") {
            if (data.size() < 14 + 40 || data[0] != 'B' || data[1] != 'M') {
                std::fprintf(stderr, "hxrc: %s is no bitmap file\n", argv[i + 2]);
                return 1;
            }
            data.erase(data.begin(), data.begin() + 14);
            type = "#2";
        } else if (type == "STRING") {
            std::string text(data.begin(), data.end());
            if (!text.empty() && text.back() == '\n') text.pop_back();
            const std::u16string wide = platform::toUtf16(text);
            data.assign(reinterpret_cast<const uint8_t*>(wide.data()),
                        reinterpret_cast<const uint8_t*>(wide.data() + wide.size()));
            type = "#6";
        }
        if (type.empty() || type.size() > 15) {
            std::fprintf(stderr, "hxrc: bad resource type \"%s\"\n", type.c_str());
            return 2;
        }
        char typeField[16] = {};
        std::memcpy(typeField, type.data(), type.size());
        section.insert(section.end(), typeField, typeField + 16);
        put32(section, uint32_t(number));
        put32(section, uint32_t(data.size()));
        section.insert(section.end(), data.begin(), data.end());
        while (section.size() % 8) section.push_back(0);
    }
    std::ostringstream text;
    text << "// Made by hxrc; not to be edited.\n"
         << "[[gnu::used, gnu::section(\"" << platform::kResourceSection << "\"), gnu::aligned(8)]]\n"
         << "static const unsigned char hxModuleResources[" << section.size() << "] = {";
    for (size_t i = 0; i < section.size(); ++i) {
        if (i % 32 == 0) text << "\n";
        text << unsigned(section[i]) << ",";
    }
    text << "\n};\n";
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text.str();
    out.close();
    if (!out) {
        std::fprintf(stderr, "hxrc: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
