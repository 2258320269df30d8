#pragma once
// Texts of the session: friendly names and folders in fixed-size UTF-16 buffers.

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <string_view>

#include "kzt/KZTSession.h"
#include "platform/strings.h"

// A NUL-terminated text in a buffer of N code units, never read past the buffer.
template <size_t N>
std::u16string_view TextOf(const char16_t (&buffer)[N]) {
    return {buffer, static_cast<size_t>(std::find(buffer, buffer + N, u'\0') - buffer)};
}
template <size_t N>
std::u16string_view TextOf(const std::array<char16_t, N>& buffer) {
    return {buffer.data(), static_cast<size_t>(std::find(buffer.begin(), buffer.end(), u'\0') - buffer.begin())};
}

inline std::string FriendlyName(const KZTSession::ImplDesc& desc) { return platform::toUtf8(TextOf(desc.friendlyName)); }

// Copies `text` into `buffer` with its NUL; false, leaving the buffer as it was, when it does not fit.
template <size_t N>
bool CopyText(std::array<char16_t, N>& buffer, std::u16string_view text) {
    if (text.size() >= N) return false;
    std::copy(text.begin(), text.end(), buffer.begin());
    buffer[text.size()] = u'\0';
    return true;
}
template <size_t N>
bool CopyText(char16_t (&buffer)[N], std::u16string_view text) {
    if (text.size() >= N) return false;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    return true;
}
