// Installer sessions and the custom-action kit over them.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/msi_sim.h"
#include "platform/strings.h"
#include "platform/wcautil.h"

namespace platform::msi {
namespace {

// Keeps installer sessions in a process-wide table and runs the property calls and the
// custom-action log on them. OpenSession hands out a number, and find turns it back into a shared
// pointer, which keeps a session alive even if another thread closes it meanwhile. WcaInitialize
// puts one session into the single context slot, and the other Wca calls work on that slot until
// WcaFinalize or CloseSession empties it. One mutex guards the table, the slot and the sessions'
// properties. It is not recursive, so find and context, which lock it themselves, must be called
// before a caller takes it.
struct Session {
    SessionOptions options;
};

struct State {
    std::mutex mutex;
    std::map<MSIHANDLE, std::shared_ptr<Session>> sessions;  // guarded by mutex
    // Starts at 1, which leaves 0 free to mean no session in WcaGetProperty.
    MSIHANDLE next = 1;                                     // guarded by mutex
    // The open action context: its session and log name.
    std::shared_ptr<Session> context;  // guarded by mutex
    std::string logName;               // guarded by mutex
};
State& state() {
    // Built on the first call, which C++ guarantees happens once even with several threads.
    static State s;
    return s;
}

std::shared_ptr<Session> find(MSIHANDLE install) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.sessions.find(install);
    return it == s.sessions.end() ? nullptr : it->second;
}

// printf with 16-bit strings for %ls and %S; each conversion is handed to snprintf on its own.
std::string format(const char* fmt, va_list args) {
    std::string out;
    if (!fmt) return out;
    auto append = [&](const char* spec, auto value) {
        // The first pass only measures and the second writes. For "%5d" and 42, n is 5, the piece
        // has 6 bytes with the terminator, and 5 are appended.
        int n = std::snprintf(nullptr, 0, spec, value);
        if (n <= 0) return;
        std::string piece(size_t(n) + 1, '\0');
        std::snprintf(piece.data(), piece.size(), spec, value);
        out.append(piece.data(), size_t(n));
    };
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        int longs = 0;
        bool shortLen = false, sizeLen = false;
        for (; *p && std::strchr("hlzLjt", *p); ++p) {
            if (*p == 'l') ++longs;
            else if (*p == 'h') shortLen = true;
            else sizeLen = true;
        }
        char conversion = *p;
        // A format that ends inside a conversion loses that part: "50%" gives "50".
        if (!conversion) break;
        ++p;
        // The spec without its length modifiers, re-issued with the type snprintf expects.
        std::string spec(start, p - start);
        std::string bare;
        for (char c : spec)
            if (!std::strchr("hlzLjt", c)) bare += c;
        // Puts the length back before the conversion letter: "%08x" with "ll" becomes "%08llx".
        // The type read by va_arg must agree with it.
        auto sized = [&](const char* length) {
            std::string typed = bare;
            typed.insert(typed.size() - 1, length);
            return typed;
        };
        switch (conversion) {
            case 'd':
            case 'i':
                if (longs >= 2 || sizeLen) append(sized("ll").c_str(), va_arg(args, long long));
                else if (longs == 1) append(sized("l").c_str(), va_arg(args, long));
                else append(bare.c_str(), shortLen ? int(short(va_arg(args, int))) : va_arg(args, int));
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                if (longs >= 2 || sizeLen) append(sized("ll").c_str(), va_arg(args, unsigned long long));
                else if (longs == 1) append(sized("l").c_str(), va_arg(args, unsigned long));
                else append(bare.c_str(), va_arg(args, unsigned));
                break;
            case 'c':
                if (longs) {
                    // One 16-bit character can take several bytes in UTF-8, so it is printed as a
                    // string.
                    bare.back() = 's';
                    append(bare.c_str(), platform::toUtf8(std::u16string(1, char16_t(va_arg(args, int)))).c_str());
                } else {
                    append(bare.c_str(), va_arg(args, int));
                }
                break;
            case 'p':
                append(bare.c_str(), va_arg(args, void*));
                break;
            case 's':
            case 'S':
                if (conversion == 'S' || longs) {
                    const WCHAR* wide = va_arg(args, const WCHAR*);
                    std::string text = wide ? platform::toUtf8(wide) : std::string("(null)");
                    // The text is UTF-8 by now, so the conversion must be a plain %s; width and
                    // flags stay, and "%-8ls" is issued as "%-8s".
                    bare.back() = 's';
                    append(bare.c_str(), text.c_str());
                } else {
                    const char* narrow = va_arg(args, const char*);
                    append(bare.c_str(), narrow ? narrow : "(null)");
                }
                break;
            case 'f':
            case 'g':
            case 'e':
                append(bare.c_str(), va_arg(args, double));
                break;
            default:
                // An unknown conversion is copied out as written and takes no argument.
                out.append(spec);
                break;
        }
    }
    return out;
}

// Called without the state mutex, so a log function may itself call the session functions.
void write(const std::shared_ptr<Session>& session, const std::string& logName, const std::string& text) {
    std::string line = logName + ":  " + text;
    if (session->options.log) {
        session->options.log(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        // Flushed for each record, so that the line is out even if the process ends abruptly.
        std::fflush(stdout);
    }
}

// The open context's session and log name; null when none is open.
std::shared_ptr<Session> context(std::string& logName) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    logName = s.logName;
    return s.context;
}

}  // namespace

MSIHANDLE OpenSession(SessionOptions options) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    MSIHANDLE handle = s.next++;
    s.sessions[handle] = std::make_shared<Session>(Session{std::move(options)});
    return handle;
}

void CloseSession(MSIHANDLE install) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.sessions.find(install);
    if (it == s.sessions.end()) return;
    // Closing a session also ends the context open on it; later Wca calls then act as if none were
    // open. The comparison needs the iterator, so it comes before the erase.
    if (s.context == it->second) s.context.reset();
    s.sessions.erase(it);
}

std::optional<std::u16string> SessionProperty(MSIHANDLE install, std::u16string_view name) {
    auto session = find(install);
    if (!session) return std::nullopt;
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = session->options.properties.find(std::u16string(name));
    if (it == session->options.properties.end()) return std::nullopt;
    // Returns a copy made under the lock, so a later change to the property does not reach the
    // caller.
    return it->second;
}

}  // namespace platform::msi

using namespace platform::msi;

// Meant to be called twice. For the value "abc" a null buffer yields ERROR_MORE_DATA and the
// length 3; the caller then passes a buffer of 4 characters and that size.
UINT MsiGetPropertyW(MSIHANDLE install, LPCWSTR name, LPWSTR value, LPDWORD cchValue) {
    auto session = find(install);
    if (!session) return ERROR_INVALID_HANDLE;
    if (!name || (value && !cchValue)) return ERROR_INVALID_PARAMETER;
    std::u16string text;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        auto it = session->options.properties.find(name);
        if (it != session->options.properties.end()) text = it->second;
    }
    // Reached with both pointers null, when there is nowhere to put the length.
    if (!cchValue) return ERROR_INVALID_PARAMETER;
    // The size must exceed the length, as the terminator needs a place: 3 characters do not fit in
    // a buffer of 3.
    if (!value || *cchValue <= text.size()) {
        // A short buffer gets an empty string and never a part of the value.
        if (value && *cchValue > 0) value[0] = 0;
        *cchValue = DWORD(text.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(value, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *cchValue = DWORD(text.size());
    return ERROR_SUCCESS;
}

UINT MsiSetPropertyW(MSIHANDLE install, LPCWSTR name, LPCWSTR value) {
    auto session = find(install);
    if (!session) return ERROR_INVALID_HANDLE;
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!value || !*value) session->options.properties.erase(name);
    else session->options.properties[name] = value;
    return ERROR_SUCCESS;
}

HRESULT WcaInitialize(MSIHANDLE install, const char* logName) {
    auto session = find(install);
    if (!session) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A second context is refused, not nested, so the open one keeps its session and log name.
    if (s.context) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE_STATE);
    s.context = std::move(session);
    s.logName = logName ? logName : "";
    return S_OK;
}

UINT WcaFinalize(UINT result) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.context.reset();
    s.logName.clear();
    // Whatever the failure code was, the installer gets the one general code.
    return result == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

bool WcaIsVerbose() {
    std::string name;
    auto session = context(name);
    // Read without the lock, which works because the options other than the properties do not
    // change after OpenSession.
    return session && session->options.verbose;
}

HRESULT WcaGetProperty(LPCWSTR name, LPWSTR* value) {
    if (!name || !value) return E_INVALIDARG;
    std::string logName;
    if (!context(logName)) return E_UNEXPECTED;
    State& s = state();
    MSIHANDLE handle = 0;
    {
        std::lock_guard lock(s.mutex);
        // The context holds the session but not its number, so the table is searched for it. If
        // the session was closed meanwhile, handle stays 0 and the read below fails with an
        // invalid handle.
        for (const auto& [h, session] : s.sessions)
            if (session == s.context) handle = h;
    }
    DWORD length = 0;
    UINT er = MsiGetPropertyW(handle, name, nullptr, &length);
    // ERROR_MORE_DATA is the expected answer to a null buffer, so it does not count as a failure
    // here.
    if (er != ERROR_MORE_DATA && er != ERROR_SUCCESS) return HRESULT_FROM_WIN32(er);
    auto* buffer = new (std::nothrow) WCHAR[length + 1];
    if (!buffer) return E_OUTOFMEMORY;
    DWORD capacity = length + 1;
    er = MsiGetPropertyW(handle, name, buffer, &capacity);
    // The lock is free between the two reads. If the property has grown since, this one fails, the
    // buffer is freed and the caller's pointer stays untouched.
    if (er != ERROR_SUCCESS) {
        delete[] buffer;
        return HRESULT_FROM_WIN32(er);
    }
    *value = buffer;
    return S_OK;
}

void WcaLog(LOGLEVEL level, const char* fmt, ...) {
    std::string logName;
    auto session = context(logName);
    // Lines that will not be written are dropped before any formatting is done.
    if (!session || level == LOGMSG_TRACEONLY) return;
    if (level == LOGMSG_VERBOSE && !session->options.verbose) return;
    va_list args;
    va_start(args, fmt);
    std::string text = format(fmt, args);
    va_end(args);
    write(session, logName, text);
}

void WcaLogError(HRESULT hr, const char* fmt, ...) {
    std::string logName;
    auto session = context(logName);
    // Errors ignore the verbose setting; only a missing context silences them.
    if (!session) return;
    va_list args;
    va_start(args, fmt);
    std::string text = format(fmt, args);
    va_end(args);
    char prefix[32];
    // For E_FAIL the prefix is "Error 0x80004005: ", 18 characters, the longest it can get with a
    // 32-bit code.
    std::snprintf(prefix, sizeof prefix, "Error 0x%x: ", unsigned(hr));
    write(session, logName, prefix + text);
}

// Matches the new[] in WcaGetProperty; null does nothing. Strings from another allocator must not
// come here.
void ReleaseStr(LPWSTR text) { delete[] text; }
