#pragma once
// A failed system call: the call's text and its Win32 error code or HRESULT.

#include <exception>
#include <string>

#include "platform/types.h"

namespace quorin::win32 {

class Win32Exception : public std::exception {
public:
    // The calling thread's last error.
    explicit Win32Exception(std::string context);
    Win32Exception(std::string context, DWORD code) : m_context(std::move(context)), m_code(code) {}
    explicit Win32Exception(DWORD code) : m_code(code) {}

    // Built on first use: the context and ": " (when there is a context), "(error 0x", the code in
    // lower-case hex, ")", and, when the system knows the code, a blank and its text with the line
    // break. One thread uses an exception object at a time.
    const char* what() const noexcept override;
    const std::string& Context() const noexcept { return m_context; }
    DWORD Code() const noexcept { return m_code; }

protected:
    virtual void BuildMessage() const;

private:
    mutable std::string m_message;  // empty until first asked
    std::string m_context;
    DWORD m_code = 0;
};

}  // namespace quorin::win32
