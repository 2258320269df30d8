// Choosing a module's logger (see LogUtil.h).
#include "service/common/LogUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace tqsdk {
namespace {

constexpr const char16_t* kLoggingKey = u"Software\\Quorin\\TQSDK\\Logging";
// Spelled out because InitLibrary opens its keys in the 64-bit view, where this path leads to the
// 32-bit branch.
constexpr const char16_t* kLoggingKey32 = u"Software\\Wow6432Node\\Quorin\\TQSDK\\Logging";
constexpr const char16_t* kDispatchKey = u"Software\\Quorin\\TQSDK\\Dispatch";
constexpr const char16_t* kDispatchKey32 = u"Software\\Wow6432Node\\Quorin\\TQSDK\\Dispatch";
constexpr const char16_t* kSdkKey = u"Software\\Quorin\\TQSDK";
constexpr const char* kTracingVariable = "QUORIN_LIBQWTNOTIFY64";
constexpr const char* kInitSignature = "void __thiscall tqsdk::LogUtil::Init(wchar_t *)";

// An open key, closed when the holder goes.
class Key {
public:
    Key(HKEY root, const std::u16string& path, REGSAM access) {
        // A failed open leaves a null handle instead of throwing, so callers test the holder
        // before they read from it.
        if (RegOpenKeyExW(root, path.c_str(), 0, access, &m_key) != ERROR_SUCCESS) m_key = nullptr;
    }
    ~Key() {
        if (m_key) RegCloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    explicit operator bool() const { return m_key != nullptr; }
    HKEY get() const { return m_key; }

    // A text value of at most `capacity` - 1 characters; another type or a longer text is absent.
    bool ReadString(const char16_t* name, std::u16string& out, DWORD capacity = MAX_PATH) const {
        std::vector<WCHAR> buffer(capacity, 0);
        DWORD bytes = capacity * sizeof(WCHAR);
        // RegGetValueW counts the terminating zero in the size, so with the default capacity of
        // 260 a text of 259 characters still fits. A failure leaves `out` as it was.
        if (RegGetValueW(m_key, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) != ERROR_SUCCESS)
            return false;
        out.assign(buffer.data(), platform::wcsnlen(buffer.data(), capacity));
        return true;
    }
    bool ReadNumber(const char16_t* name, DWORD& out) const {
        DWORD value = 0;
        DWORD bytes = sizeof value;
        // On failure `out` keeps its value, so a caller's preset default stands.
        if (RegGetValueW(m_key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) != ERROR_SUCCESS)
            return false;
        out = value;
        return true;
    }

private:
    HKEY m_key = nullptr;
};

std::string Narrow(const std::u16string& text) { return platform::toUtf8(text); }

bool IsRegularFile(const std::u16string& path) {
    struct stat st {};
    return !path.empty() && ::stat(Narrow(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::u16string ModulePath(HMODULE module) {
    WCHAR buffer[4096];
    const DWORD n = GetModuleFileNameW(module, buffer, 4096);
    // A result that fills the buffer may be cut short, so it counts as no path rather than a wrong
    // one. A null module gives the path of the executable.
    if (n == 0 || n >= 4096) return {};
    return std::u16string(buffer, n);
}

std::u16string FolderOf(std::u16string path) {
    TruncateToFolder(path);
    return path;
}

}  // namespace

namespace detail {
namespace {
// Never destroyed: threads that outlive static destruction (transport workers, pool items) still log.
union ImmortalEmptyLogger {
    // As a union member the logger is not destroyed with its storage, because the union's empty
    // destructor does not call the member's.
    EmptyLogger logger;
    constexpr ImmortalEmptyLogger() : logger() {}
    ~ImmortalEmptyLogger() {}
};
// constinit makes this ready before any dynamic initializer runs, so the order of static
// initialization does not matter to g_moduleLogger, which starts out pointing here.
constinit ImmortalEmptyLogger g_bootLoggerStorage;
}  // namespace
constinit EmptyLogger& g_bootLogger = g_bootLoggerStorage.logger;
constinit std::atomic<KZTLoggingService*> g_moduleLogger{&g_bootLoggerStorage.logger};
}  // namespace detail

namespace {
// Chooses the module's logger while the module loads.
[[maybe_unused]] LogUtil& loadTimeInstance = LogUtil::Module();
}  // namespace

// Cuts at the earliest ending found anywhere in the file name, not just at its end:
// "/opt/libfoo.so.1" becomes "libfoo.so.1", ".so" is found at 6, and "libfoo" remains. The match
// is case-sensitive, and a name without an ending stays whole.
std::u16string ModuleNameFromPath(const std::u16string& path) {
    std::u16string name = path;
    const size_t slash = name.find_last_of(u"/\\");
    if (slash != std::u16string::npos) name.erase(0, slash + 1);
    size_t cut = name.size();
    for (const char16_t* ending : {u".dll", u".exe", u".so"}) cut = std::min(cut, name.find(ending));
    name.resize(cut);
    return name;
}

// Keeps the slash, so a file name can be appended directly: "/a/b.so" becomes "/a/". A path
// without a slash stays unchanged, which WriteTracingConfiguration relies on to notice a missing
// folder.
void TruncateToFolder(std::u16string& path) {
    const size_t slash = path.find_last_of(u"/\\");
    if (slash != std::u16string::npos) path.resize(slash + 1);
}

std::u16string GetTemporaryLogFolder(const std::u16string& temporaryFolder) {
    std::u16string folder = temporaryFolder;
    if (!folder.empty() && folder.back() != u'/') folder += u'/';
    return folder + u"tqsdk_logs/";
}

// Returns 0 when the whole configuration was written and -3 on every failure, the value
// InitLibrary compares with.
int WriteTracingConfiguration(const std::u16string& path) {
    if (path.empty()) return -3;
    const std::string file = Narrow(path);
    std::u16string folderText = path;
    TruncateToFolder(folderText);
    if (folderText == path) return -3;  // no folder, or no file name
    std::string folder = Narrow(folderText);
    // With a trailing slash lstat would follow a link to its target; without it the check below
    // sees the link itself and refuses it. The root "/" is kept.
    if (folder.size() > 1) folder.pop_back();
    // The folder is the user's alone, so nobody else can plant a link or a file in it.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -3;
    // mkdir also passes when the name already exists, so what is there must prove to be a real
    // directory of the effective user with no rights for others. Mode 0755 & 077 leaves 055 and is
    // refused; 0700 leaves 0.
    struct stat dir {};
    if (::lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != ::geteuid() ||
        (dir.st_mode & 077) != 0)
        return -3;
    // O_NOFOLLOW refuses a link as the last path part, and O_NONBLOCK keeps the open from hanging
    // on a FIFO without a reader. Other non-regular files are turned away by the fstat check.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -3;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -3;
    }
    static constexpr char kLines[] =
        "log4j.rootLogger = TRACE, QWT\n"
        "log4j.appender.QWT=org.apache.log4j.QWTAppender\n"
        "log4j.appender.QWT.layout=org.apache.log4j.PatternLayout\n"
        "log4j.appender.QWT.layout.ConversionPattern=%m\n";
    const char* p = kLines;
    // The array's terminating zero is not written.
    size_t left = sizeof kLines - 1;
    bool written = true;
    // write may take just part of the data, so the loop advances by what was accepted and repeats
    // a call that a signal interrupted.
    while (left) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // close can be the first call to report a failed write, so its result counts too.
    if (::close(fd) != 0) written = false;
    return written && IsRegularFile(path) ? 0 : -3;
}

// Collects the "v<digits>" sub-keys of the SDK key, then looks through each one's Dispatch entries
// for the logging service's id. An empty result means no usable path, and InitLibrary skips it.
std::u16string FindLoggingLibraryPath() {
    std::vector<std::u16string> versions;
    {
        Key sdk(HKEY_LOCAL_MACHINE, kSdkKey, KEY_READ);
        if (!sdk) return {};
        for (DWORD index = 0;; ++index) {
            WCHAR name[255];
            DWORD length = 255;
            const LSTATUS status = RegEnumKeyExW(sdk.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
            // The index still moves on, so one overlong name does not end the walk.
            if (status == ERROR_MORE_DATA) continue;  // longer than 254 characters
            if (status != ERROR_SUCCESS) break;
            const std::u16string text(name, length);
            if (text.size() >= 2 && text[0] == u'v' &&
                std::all_of(text.begin() + 1, text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
                versions.push_back(text);
        }
    }
    // Text order, greatest first: "v9" comes before "v10".
    std::sort(versions.begin(), versions.end(), std::greater<>());
    for (const auto& version : versions) {
        Key dispatch(HKEY_LOCAL_MACHINE, std::u16string(kSdkKey) + u"\\" + version + u"\\Dispatch", KEY_READ);
        if (!dispatch) continue;
        for (DWORD index = 0;; ++index) {
            WCHAR name[256];
            DWORD length = 256;
            const LSTATUS status =
                RegEnumKeyExW(dispatch.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_MORE_DATA) continue;
            if (status != ERROR_SUCCESS) break;
            Key entry(dispatch.get(), std::u16string(name, length), KEY_READ);
            // Reset for each entry, so an entry that cannot be opened or lacks a value does not
            // inherit the previous one's.
            DWORD cuid = 0;
            std::u16string path;
            if (entry) {
                entry.ReadNumber(u"cuid", cuid);
                entry.ReadString(u"path", path);
            }
            // The first entry with this id ends the search through all versions, even when its
            // path could not be read and is empty.
            if (cuid == KZT_IID_LOGGING_SERVICE) return path;
        }
    }
    return {};
}

LogSetupPlaces LogSetupPlaces::ForModule(const void* addressInModule) {
    LogSetupPlaces places;
    HMODULE module = nullptr;
    std::u16string modulePath;
    // The reference count is left alone, so there is no handle to free here.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(addressInModule), &module))
        modulePath = ModulePath(module);
    places.moduleName = ModuleNameFromPath(modulePath);
    HMODULE session = nullptr;
    // When the session library is already loaded, its folder is where the logging library is
    // looked for; otherwise the folder of this module is used.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, u"libkztsession.so", &session))
        places.libraryFolder = FolderOf(ModulePath(session));
    else
        places.libraryFolder = FolderOf(modulePath);
    places.eventSource = ModulePath(nullptr);
    places.executableFolder = FolderOf(places.eventSource);
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    places.temporaryFolder = platform::toUtf16(tmp && *tmp ? tmp : "/tmp");
    if (places.temporaryFolder.back() != u'/') places.temporaryFolder += u'/';
    return places;
}

LogUtil& LogUtil::Module() {
    // The address of this function identifies the module that holds the code. The static is built
    // once, on the first call, which loadTimeInstance makes during loading at the latest.
    static LogUtil instance(LogSetupPlaces::ForModule(reinterpret_cast<const void*>(&LogUtil::Module)), true);
    return instance;
}

LogUtil::LogUtil(const LogSetupPlaces& places, bool moduleInstance)
    : m_eventHandler(RegisterEventSourceW(nullptr, places.eventSource.empty() ? u"unknown" : places.eventSource.c_str())),
      m_places(places),
      m_moduleInstance(moduleInstance) {
    // Init must come before Publish, which copies the logger that Init has chosen.
    Init(nullptr);
    Publish();
}

void LogUtil::Publish() {
    // Other instances, built with moduleInstance false, leave the module-wide pointer untouched.
    if (m_moduleInstance) detail::g_moduleLogger.store(m_logger.load(std::memory_order_acquire), std::memory_order_release);
}

LogUtil::~LogUtil() {
    // The release goes to m_chosen, not m_logger, because m_logger may hold a replacement from
    // ReplaceLoggerForTesting that this object does not own.
    KZTLoggingService* chosen = m_chosen;
    // Records written from here on, also by later exit handlers, reach an empty logger.
    if (m_moduleInstance) detail::g_moduleLogger.store(&detail::g_bootLogger, std::memory_order_release);
    m_logger.store(&m_emptyLogger, std::memory_order_release);
    // Both pointers have been moved to empty loggers by now, so new readers no longer pick up the
    // object being released. The empty logger is a member and is not released.
    if (chosen && chosen != &m_emptyLogger) chosen->Release();
    // Must follow Release, whose code may lie in this library.
    if (m_library) FreeLibrary(m_library);
}

void LogUtil::ReplaceLoggerForTesting(KZTLoggingService* logger) {
    // Null brings back the logger Init chose. m_chosen stays as it is, so the caller keeps
    // ownership of the replacement.
    m_logger.store(logger ? logger : m_chosen, std::memory_order_release);
    Publish();
}

// A null m_logger means "none chosen yet" between the steps: the registry's debug-view setting
// wins, then the logging library, and the empty logger fills in when neither gave one.
void LogUtil::Init(const WCHAR*) {
    m_logger.store(nullptr);
    m_library = nullptr;
    if (!InitDebugView()) {
        try {
            InitLibrary();
        } catch (...) {
            m_eventHandler.Report(0, u"tqsdk::logger - Unknown exception occurred ");
        }
    }
    if (!m_logger.load()) m_logger.store(&m_emptyLogger);
    m_chosen = m_logger.load();
}

bool LogUtil::InitDebugView() {
    std::u16string level;
    bool found = false;
    // The 64-bit view first, then the 32-bit one.
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        Key logging(HKEY_LOCAL_MACHINE, kLoggingKey, KEY_READ | view);
        if (!logging) continue;
        // The value named after the module goes before the general "DebugView". The first view
        // that holds either one decides, and the other view is then not asked.
        found = (!m_places.moduleName.empty() && logging.ReadString(m_places.moduleName.c_str(), level)) ||
                logging.ReadString(u"DebugView", level);
        if (found) break;
    }
    if (!found) return false;
    // Text that names no known level gives LOG_INFO. The object is owned through m_chosen once
    // Init ends, and ~LogUtil releases it.
    auto* logger = new LoggerDebugView(LevelFromName(level));
    logger->SetName(m_places.moduleName.c_str());
    m_logger.store(logger);
    return true;
}

// Finds a configuration file first, then a library to use it with. Leaving early, or failing to
// get a logger, keeps m_logger null, which Init turns into the empty logger.
void LogUtil::InitLibrary() {
    const bool tracing = [] {
        const char* value = std::getenv(kTracingVariable);
        return value && *value;
    }();
    DWORD watchDelay = 0;
    std::u16string path;
    bool found = false;
    struct Source {
        const char16_t* key;
        const char16_t* value;
        bool configFile;  // else "LocalRuntime"
    };
    // The order is the priority: ConfigFile before LocalRuntime, and for each the 64-bit branch
    // before the 32-bit one. A source whose file does not exist passes the search on to the next.
    for (const Source& source : {Source{kLoggingKey, u"ConfigFile", true}, Source{kLoggingKey32, u"ConfigFile", true},
                                 Source{kDispatchKey, u"LocalRuntime", false},
                                 Source{kDispatchKey32, u"LocalRuntime", false}}) {
        {
            Key key(HKEY_LOCAL_MACHINE, source.key, KEY_READ | KEY_WOW64_64KEY);
            if (!key || !key.ReadString(source.value, path)) continue;
            key.ReadNumber(u"ConfigWatchDelay", watchDelay);
        }
        // For LocalRuntime just the presence of the value counts; its text is overwritten. With
        // the library folder "/opt/q/bin/" the path becomes
        // "/opt/q/bin/../config/kztlog.properties".
        if (!source.configFile)
            path = m_places.libraryFolder + u"../config/kztlog.properties";
        else if (!path.empty() && path[0] == u'.')
            path = m_places.executableFolder + path;
        if (IsRegularFile(path)) {
            found = true;
            break;
        }
    }
    bool generated = false;
    if (!found) {
        // With neither a configuration nor tracing, no library is loaded at all.
        if (!tracing) return;
        path = GetTemporaryLogFolder(m_places.temporaryFolder) + u"kztlog.properties";
        watchDelay = 0;
        if (WriteTracingConfiguration(path) == -3) return;
        generated = true;
    }

    // The list is built in full before the loop starts, so the registry search of
    // FindLoggingLibraryPath runs even when the first candidate loads.
    for (const std::u16string& candidate :
         {m_places.libraryFolder + u"libkztlog.so", m_places.libraryFolder + u"x64/libkztlog.so", FindLoggingLibraryPath()}) {
        if (candidate.empty()) continue;
        // Only a library no other user can change: the module runs its code.
        m_library = platform::LoadTrustedLibrary(Narrow(candidate));
        if (m_library) break;
    }
    // CreateLibraryLogger can still return null here; the library then stays loaded until ~LogUtil
    // frees it.
    if (!m_library)
        m_eventHandler.Report(0, u"failed to load libkztlog.dll");
    else
        m_logger.store(CreateLibraryLogger(path, static_cast<int32_t>(watchDelay)));

    // This has to wait until CreateLibraryLogger has passed the file to Configure. Without
    // O_CREAT, a file that is gone by now is not made again.
    if (generated) {
        // Empty the generated file again; it stays, with length 0.
        const int fd = ::open(Narrow(path).c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

namespace {

// True when the whole range lies inside `library`.
bool InsideLibrary(HMODULE library, const void* begin, size_t size) {
    // Checks the first and the last byte, so a range of 24 bytes is tested at offsets 0 and 23.
    // `size` must be at least 1.
    for (const void* address : {begin, static_cast<const void*>(static_cast<const char*>(begin) + size - 1)}) {
        HMODULE owner = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<LPCWSTR>(address), &owner) ||
            owner != library)
            return false;
    }
    return true;
}

// The export table under `name`, when it lies in the library, carries the tag and its creation
// function lies in the library too.
const KZTDLLExportEntry* ValidTable(HMODULE library, LPCSTR name) {
    const auto* entry = reinterpret_cast<const KZTDLLExportEntry*>(GetProcAddress(library, name));
    // The range check comes before any field is read, since the export could point outside the
    // library.
    if (!entry || !InsideLibrary(library, entry, sizeof *entry)) return nullptr;
    if (entry->tag != KZT_EXPORT_TABLE_TAG || !entry->create) return nullptr;
    // A function's length is unknown, so just its first byte is checked.
    if (!InsideLibrary(library, reinterpret_cast<const void*>(entry->create), 1)) return nullptr;
    return entry;
}

}  // namespace

// Turns the loaded library into a configured, named logger, or returns null. Needs m_library to be
// set.
KZTLoggingService* LogUtil::CreateLibraryLogger(const std::u16string& path, int32_t watchDelay) {
    const KZTDLLExportEntry* entry = ValidTable(m_library, "KZTDLLExportTable");
    // MAKEINTRESOURCEA(1) asks for the export with ordinal 1 when the name gives no valid table.
    if (!entry) entry = ValidTable(m_library, MAKEINTRESOURCEA(1));
    if (!entry) {
        m_eventHandler.Report(0, u"libkztlog.dll has no valid export table");
        return nullptr;
    }
    KZTBase* object = nullptr;
    entry->create(nullptr, nullptr, nullptr, entry, KZT_IID_LOGGING_SERVICE, &object);
    // The result of create is judged by the object pointer alone, which was set to null
    // beforehand.
    if (!object) return nullptr;
    // Once this succeeds, Release is called through `logger`, both on a later failure here and in
    // ~LogUtil; `object` is released just when the query fails.
    auto* logger = static_cast<KZTLoggingService*>(object->QueryInstance(KZT_IID_LOGGING_SERVICE));
    if (!logger) {
        object->Release();
        return nullptr;
    }
    // A logger that is already configured keeps its settings, and `path` and `watchDelay` go
    // unused. Otherwise success is read from IsConfigured, not from what Configure returns.
    if (!logger->IsConfigured()) {
        logger->Configure(KZT_CONFIGURATION_PROPERTIES, path.c_str(), watchDelay);
        if (!logger->IsConfigured()) {
            logger->Release();
            return nullptr;
        }
    }
    std::u16string name = u"tqsdk." + m_places.moduleName;
    // The prefix takes 6 characters, so a module name longer than 253 loses its end.
    if (name.size() > 259) name.resize(259);
    logger->SetName(name.c_str());
    // Asked first so that the text is not built when the level is off.
    if (logger->IsLevelEnabled(LOG_INFO)) {
        const std::u16string text =
            u"Logger '" + name + u"' created with level " + platform::toUtf16(std::to_string(logger->GetLevel()));
        logger->LogWide(LOG_INFO, text.c_str(), __FILE__, __LINE__, kInitSignature);
    }
    return logger;
}

}  // namespace tqsdk
