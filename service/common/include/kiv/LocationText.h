#pragma once
// The call site as exception and error texts name it: "<signature> @ "<source>"(<line>) ".

#include <string>
#include <string_view>

namespace kiv {

// A backslash in the source name is doubled, as the texts write file paths.
inline std::string LocationText(std::string_view signature, std::string_view source, int line) {
    std::string text(signature);
    text += " @ \"";
    for (char c : source) {
        text += c;
        if (c == '\\') text += '\\';
    }
    text += "\"(" + std::to_string(line) + ") ";
    return text;
}

}  // namespace kiv
