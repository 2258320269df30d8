// The registry command-line tool: writes one value into the registry store, creating its key.
//
//   hxreg add HKLM|HKCU\KEY NAME sz|dword VALUE
//
// Keys are in the 64-bit view; a dword is a decimal or 0x-prefixed number. Exit status 0 on
// success, 1 when the store refused, 2 for bad arguments.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "platform/strings.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: hxreg add HKLM|HKCU\\KEY NAME sz|dword VALUE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || std::string(argv[1]) != "add") return Usage();
    const std::string path = argv[2], type = argv[4], value = argv[5];
    const size_t separator = path.find('\\');
    const std::string root = path.substr(0, separator);
    if (separator == std::string::npos || separator + 1 == path.size() || (root != "HKLM" && root != "HKCU"))
        return Usage();

    std::u16string text;
    DWORD number = 0;
    const BYTE* data = nullptr;
    DWORD size = 0;
    DWORD kind = 0;
    if (type == "sz") {
        text = platform::toUtf16(value);
        data = reinterpret_cast<const BYTE*>(text.c_str());
        size = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
        kind = REG_SZ;
    } else if (type == "dword") {
        char* end = nullptr;
        errno = 0;
        const unsigned long long parsed = std::strtoull(value.c_str(), &end, 0);
        if (value.empty() || value[0] == '-' || *end || errno == ERANGE || parsed > 0xFFFFFFFFull) return Usage();
        number = static_cast<DWORD>(parsed);
        data = reinterpret_cast<const BYTE*>(&number);
        size = sizeof number;
        kind = REG_DWORD;
    } else {
        return Usage();
    }

    const std::u16string key = platform::toUtf16(path.substr(separator + 1));
    HKEY opened = nullptr;
    LSTATUS status = RegCreateKeyExW(root == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key.c_str(), 0, nullptr,
                                     0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &opened, nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExW(opened, platform::toUtf16(argv[3]).c_str(), 0, kind, data, size);
        RegCloseKey(opened);
    }
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "hxreg: %s\\%s: error %ld\n", path.c_str(), argv[3], static_cast<long>(status));
        return 1;
    }
    return 0;
}
