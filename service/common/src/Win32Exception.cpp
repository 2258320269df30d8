#include "service/common/Win32Exception.h"

#include <cstdio>

#include "platform/errors.h"
#include "platform/strings.h"

namespace quorin::win32 {

Win32Exception::Win32Exception(std::string context) : m_context(std::move(context)), m_code(GetLastError()) {}

void Win32Exception::BuildMessage() const {
    std::string message;
    if (!m_context.empty()) message = m_context + ": ";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(m_code));
    message += "(error 0x";
    message += hex;
    message += ")";
    LPWSTR text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, m_code,
        LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length > 0 && text) message += " " + platform::toUtf8(std::u16string_view(text, length));
    if (text) LocalFree(text);
    m_message = std::move(message);
}

const char* Win32Exception::what() const noexcept {
    if (m_message.empty()) {
        try {
            BuildMessage();
        } catch (...) {
            return "Win32Exception";
        }
    }
    return m_message.c_str();
}

}  // namespace quorin::win32
