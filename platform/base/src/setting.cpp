/*
 * Reads a decimal setting from the environment and checks its bounds; an unset or empty variable
 * gives the fallback silently, unusable text gives it with a message.
 */
#include "platform/setting.h"

#include <cerrno>
#include <cstdlib>

namespace platform {

NumberSetting ReadNumberSetting(const char* name, uint64_t low, uint64_t high, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return {fallback, {}};
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear an older value.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return {fallback, std::string(name) + "=\"" + text + "\" is not a number from " + std::to_string(low) +
                              " to " + std::to_string(high) + "; using " + std::to_string(fallback)};
    return {value, {}};
}

}  // namespace platform
