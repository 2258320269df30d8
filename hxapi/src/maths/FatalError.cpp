/*
 * Formats a report into a stack buffer, passes it to a replaceable handler and ends in an
 * exception, unless a warning handler returns true. Handlers are swapped atomically and the name
 * sits behind a mutex, while the recursion marks belong to one thread, so a handler running there
 * does not divert another thread's report. A report raised inside a handler of the same kind skips
 * the handler and throws at once, which stops endless recursion.
 */
#include "maths/FatalError.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/HXError.h"

namespace {

std::mutex nameMutex;
char programName[512] = "program";  // guarded by nameMutex

std::atomic<TsFatalHandler> fatalHandler{&tsDefaultFatalHandler};
std::atomic<TsWarningHandler> warningHandler{&tsDefaultWarningHandler};

// A report raised while this thread's handler runs takes the recursive path. The marks are per
// thread and cleared when the handler is left, because the report now unwinds instead of ending
// the process.
thread_local bool fatalInProgress = false;
thread_local bool warningInProgress = false;

// Works through its destructor so that a throwing handler clears the flag too; a plain reset after
// the call would be skipped and leave the thread on the recursive path.
class Mark {
  public:
    explicit Mark(bool& flag) : flag_(flag) { flag_ = true; }
    ~Mark() { flag_ = false; }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

  private:
    bool& flag_;
};

template <size_t N>
void compose(char (&text)[N], const char* format, va_list args) {
    int used;
    {
        std::lock_guard<std::mutex> lock(nameMutex);
        used = std::snprintf(text, N, "%s: ", programName);
    }
    if (used < 0) used = 0;
    // The name has at most 511 characters, so the prefix takes up to 513 and a 2048-byte text
    // leaves at least 1534 for the message.
    if (static_cast<size_t>(used) < N - 1) std::vsnprintf(text + used, N - used, format ? format : "", args);
    text[N - 1] = '\0';
}

// The text goes through "%s" because a message may contain percent signs of its own.
[[noreturn]] void raise(const char* text) { throw HXError(HX_INVALID_CALIBRATION, "%s", text); }

}  // namespace

void tsDefaultFatalHandler(const char* text) { std::printf("KOVA Fatal Error: %s\n", text); }

bool tsDefaultWarningHandler(const char* text) {
    std::printf("KOVA Non-Fatal Error: %s\n", text);
    return true;
}

void tsFatalError(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    compose(text, format, args);
    va_end(args);
    if (fatalInProgress) {
        std::fprintf(stderr, "tsFatalError recursive: %s\n", text);
        std::printf("tsFatalError recursive: %s\n", text);
        std::fflush(stdout);
        raise(text);
    }
    {
        Mark mark(fatalInProgress);
        fatalHandler.load()(text);
    }
    std::fflush(stdout);
    raise(text);
}

void tsWarningError(const char* format, ...) {
    char text[2049];
    va_list args;
    va_start(args, format);
    compose(text, format, args);
    va_end(args);
    if (warningInProgress) {
        std::fprintf(stderr, "tsWarningError recursive: %s\n", text);
        std::printf("tsWarningError recursive: %s\n", text);
        std::fflush(stdout);
        raise(text);
    }
    bool goOn;
    {
        Mark mark(warningInProgress);
        goOn = warningHandler.load()(text);
    }
    if (!goOn) raise(text);
}

void tsSetFatalHandler(TsFatalHandler handler) {
    fatalHandler.store(handler ? handler : &tsDefaultFatalHandler);
}

void tsSetWarningHandler(TsWarningHandler handler) {
    warningHandler.store(handler ? handler : &tsDefaultWarningHandler);
}

void tsSetProgramName(const char* name) {
    std::lock_guard<std::mutex> lock(nameMutex);
    std::snprintf(programName, sizeof programName, "%s", name ? name : "");
}

const char* tsGetProgramName() {
    // The thread's next call overwrites the text behind the returned pointer.
    thread_local char copy[512];
    std::lock_guard<std::mutex> lock(nameMutex);
    std::memcpy(copy, programName, sizeof copy);
    return copy;
}
