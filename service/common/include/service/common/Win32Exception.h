#pragma once
// A failed system call: the call's text and its Win32 error code or HRESULT.

#include <exception>
#include <mutex>
#include <string>

#include "platform/types.h"

namespace quorin::win32 {

class Win32Exception : public std::exception {
public:
    Win32Exception(std::string context, DWORD code) : m_context(std::move(context)), m_code(code) {}
    Win32Exception(const Win32Exception& other) : std::exception(other), m_context(other.m_context), m_code(other.m_code) {}
    Win32Exception& operator=(const Win32Exception&) = delete;

    // Context + ": " (only when there is one) + "(error 0x" + lower-case hex + ")" and, when the
    // system knows the code, a blank and its text with the line break. Built on first use, once.
    const char* what() const noexcept override;
    const std::string& Context() const noexcept { return m_context; }
    DWORD Code() const noexcept { return m_code; }

    static std::string BuildMessage(const std::string& context, DWORD code);

private:
    std::string m_context;
    DWORD m_code;
    mutable std::once_flag m_built;
    mutable std::string m_message;
};

}  // namespace quorin::win32
