/*
 * Passes the projection code's messages to the module's logger: failed checks and ready-made texts
 * go as wide text at ERROR through one shared helper, formatted ones as narrow text at the
 * caller's level.
 */
#include "ProjectionLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kzt::projection {

namespace {
void Wide(const char* prefix, const char* text, const char* source, int32_t line, const char* function) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (!logger->IsLevelEnabled(tqsdk::LOG_ERROR)) return;
    std::u16string wide;
    // The step through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (const char* part : {prefix, text})
        for (const char* c = part; *c; ++c) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
    logger->LogWide(tqsdk::LOG_ERROR, wide.c_str(), source, line, function);
}
}  // namespace

void LogFailedOn(const char* condition, const char* source, int32_t line, const char* function) {
    Wide("failed on ", condition, source, line, function);
}

void LogWideError(const std::string& text, const char* source, int32_t line, const char* function) {
    Wide("", text.c_str(), source, line, function);
}

void LogText(int32_t level, const char* source, int32_t line, const char* function, const char* format, ...) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (!logger->IsLevelEnabled(level)) return;
    // Longer messages are cut to 1023 characters, as vsnprintf keeps the last byte for the
    // terminator.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logger->Log(level, text, source, line, function);
}

}  // namespace kzt::projection
