#pragma once
// Precondition checks of the calibration maths. A broken precondition is a programming error; it
// throws std::logic_error naming the expression, so that it never ends the host process.

namespace hx::maths {

[[noreturn]] void failedCheck(const char* source, const char* expression);

inline void require(bool ok, const char* source, const char* expression) {
    if (!ok) [[unlikely]]
        failedCheck(source, expression);
}

}  // namespace hx::maths
