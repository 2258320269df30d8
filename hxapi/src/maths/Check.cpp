/*
 * Joins source and expression into one message and throws it as std::logic_error.
 */
#include "maths/Check.h"

#include <stdexcept>
#include <string>

namespace hx::maths {

void failedCheck(const char* source, const char* expression) {
    throw std::logic_error(std::string("Assertion failed in ") + source + ": " + expression);
}

}  // namespace hx::maths
