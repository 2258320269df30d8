/*
 * Sends debug strings and message boxes as text to one replaceable sink, or to standard error when
 * none is set. The wide entry points convert to UTF-8 first, and both kinds end in emit, which
 * picks the destination anew for each record. A message box asks nobody: its caption and text
 * become one line and the caller gets IDOK at once.
 */
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "SinkSlot.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace {

platform::detail::SinkSlot<platform::DebugOutputSink> sinkSlot;  // empty: stderr

// One write call per record, so lines from several threads do not interleave.
void writeStandardError(std::string_view text) {
    // A short write goes on from where it stopped; a failure other than EINTR silently drops the
    // rest.
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void emit(std::string_view text) {
    if (const auto sink = sinkSlot.current()) {
        (*sink)(text);
    } else {
        writeStandardError(text);
    }
}

int showMessage(std::string caption, std::string_view text) {
    std::string line = "MessageBox: " + caption + ": ";
    line += text;
    // The fixed prefix keeps line from being empty, so back() is valid even for empty text.
    if (line.back() != '\n') line += '\n';
    emit(line);
    return IDOK;
}

}  // namespace

namespace platform {

DebugOutputSink setDebugOutputSink(DebugOutputSink sink) { return sinkSlot.exchange(std::move(sink)); }

}  // namespace platform

void OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString && *lpOutputString) emit(lpOutputString);
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString && *lpOutputString) emit(platform::toUtf8(lpOutputString));
}

int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT) {
    return showMessage(lpCaption ? lpCaption : "Error", lpText ? lpText : "");
}

int MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT) {
    return showMessage(lpCaption ? platform::toUtf8(lpCaption) : "Error", platform::toUtf8(lpText));
}
