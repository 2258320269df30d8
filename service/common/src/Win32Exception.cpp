#include "service/common/Win32Exception.h"

#include <cstdio>

#include "platform/errors.h"

namespace quorin::win32 {

std::string Win32Exception::BuildMessage(const std::string& context, DWORD code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
    std::string message;
    if (!context.empty()) message = context + ": ";
    message += "(error 0x";
    message += hex;
    message += ")";
    const std::string system = platform::systemMessage(code);
    if (!system.empty()) message += " " + system;
    return message;
}

const char* Win32Exception::what() const noexcept {
    try {
        std::call_once(m_built, [this] { m_message = BuildMessage(m_context, m_code); });
    } catch (...) {
        return "Win32Exception";
    }
    return m_message.c_str();
}

}  // namespace quorin::win32
