#pragma once
// The one place where the module's exceptions become SDK results: the catch clauses of the
// safe-execution wrappers, kept in a unit that sees the core's exception family.

#include <cstdint>
#include <functional>

namespace kiv::detail {

// Runs `body`. When it throws a std::exception, writes the ERROR record (what() cut at 1023
// characters, nothing while ERROR is off) with `function` as the function text, stores in
// `*failure` the status the exception maps to, and returns false; true when the body returned.
// CameraStatusException: its status; Win32Exception: its code as an HRESULT (a Win32 error from 1
// to 0xFFFF in its 0x8007xxxx form, 0 as E_FAIL, so that no failure reads as success); any other:
// -1. Exceptions outside std::exception pass.
bool RunAtBoundary(const std::function<void()>& body, const char* function, int32_t* failure);

}  // namespace kiv::detail
