// Session start-up and module discovery: the built-in tables, the camera manager services' folders,
// the registry dispatch table and, in developer mode, the installer sources and the own folder.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "Allocator.h"
#include "AudioConverter.h"
#include "Log.h"
#include "PowerStateManager.h"
#include "Scheduler.h"
#include "Session.h"
#include "Text.h"
#include "platform/com.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/registry.h"

using namespace std::string_view_literals;

namespace {

constexpr char kLogSource[] = "_studio/core/session/src/session";
constexpr uint32_t kVendor = 0x2F5E;
constexpr uint32_t kCoreGroup = 0x80000000u;

std::string utf8(std::u16string_view text) { return platform::toUtf8(text); }

// Entries of the built-in chains. Their objects (scheduler, allocator, audio converter, power
// manager) bring their creation functions; until then an entry without one is listed and cannot be
// created.
constexpr DLLExportTable builtIn(const DLLExportTable* next, const char16_t* name, uint32_t subgroup, uint32_t iuid,
                                 int16_t major, int16_t minor, int32_t merit, uint32_t cuid0, uint32_t cuid1,
                                 uint32_t cuid2, KZTSessionService::CreateInstanceFunc create = nullptr) {
    DLLExportTable e{};
    e.next = next;
    e.createInstance = create;
    e.suid = DLLExportTable::SUID;
    e.desc.group = kCoreGroup;
    e.desc.subgroup = subgroup;
    e.desc.iuid = iuid;
    e.desc.version = {major, minor};
    e.desc.merit = merit;
    e.desc.vendor = kVendor;
    e.desc.cuids[0] = cuid0;
    e.desc.cuids[1] = cuid1;
    e.desc.cuids[2] = cuid2;
    // Copies up to the terminator; the zeros already in the array end the name. The entries below
    // are constexpr, so a name too long for friendlyName stops the build instead of writing past
    // the array.
    for (size_t i = 0; name[i]; ++i) e.desc.friendlyName[i] = name[i];
    return e;
}

// The chain is declared tail first, because each entry stores the address of the one after it.
// This entry has no next, so it ends the chain that starts at kScheduler.
constexpr DLLExportTable kAudioConverter = builtIn(nullptr, u"Audio converter", 0, KZTFourCC("ACON"), 1, 1, 101,
                                                   kztCuid::KZTAudioConversion, 0, 0, &CreateAudioConverter);
constexpr DLLExportTable kAllocator = builtIn(&kAudioConverter, u"Core - Memory Allocator", 0x80000000u,
                                              KZTFourCC("AEMU"), 1, 0, 100, kztCuid::KZTAllocator, 0, 0,
                                              &CreateAllocator);
// Head of chain 1: scheduler, then allocator, then audio converter. A new entry has to be linked
// through a next pointer here, or a walk from the head never reaches it.
constexpr DLLExportTable kScheduler = builtIn(&kAllocator, u"Core Framework Scheduler", 0x40000000u, 0x43535243, 1,
                                              0, 100, KZTFourCC("SHED"), kztCuid::KZTSchedulerService, 0, &CreateScheduler);
// Head and only entry of the other chain.
constexpr DLLExportTable kPowerManager = builtIn(nullptr, u"Power Manager", 3, KZTFourCC("PMGG"), 1, 0, 201,
                                                 KZTFourCC("PWMC"), KZTFourCC("PWMP"), KZTFourCC("PWMG"),
                                                 &CreatePowerManager);

// Pairs a service's registry key with a library expected near that service's binary. A service may
// appear in several rows, as TavrixKIVM710 does, and each row is tried on its own.
struct ServiceModule {
    const char16_t* service;
    const char16_t* file;
};
// In load order.
constexpr ServiceModule kServiceModules[] = {
    {u"TavrixKIV", u"libkztcamera_kiv_m530.so"},
    {u"TavrixKIVMX820", u"libkztcamera_kiv_mx820.so"},
    {u"TavrixKIVM710", u"libkztcamera_kiv_m710.so"},
    {u"TavrixKIVM710", u"libkztcamera_kiv_m710_enhanced.so"},
};

// Libraries of the SDK beside the session that are no modules.
constexpr std::u16string_view kNotModules[] = {u"libkztsession.so", u"libkztlog.so", u"libhxapi.so", u"libzpk.so"};

// Accepts both kinds because registry paths may come with backslashes while the paths built in
// this code use forward slashes.
bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// `text` up to and including its last separator; empty when it has none.
std::u16string folderOf(std::u16string_view text) {
    // The search runs backwards and base() of the reverse iterator points just past the separator
    // found, so "a/b.sys" gives "a/". Without a separator the iterator is rend(), whose base() is
    // the start of the text, and the result is empty.
    const auto last = std::find_if(text.rbegin(), text.rend(), isSeparator);
    return std::u16string(text.begin(), last.base());
}

// A 32-bit number value read into 4 bytes whatever its type; missing or longer values read as 0.
uint32_t readNumber(HKEY key, const char16_t* name) {
    // The zeroed bytes matter for values shorter than four bytes: what the query does not fill
    // stays 0. A failed query returns before the buffer is used, so a missing value cannot be told
    // from a stored 0.
    uint8_t data[4] = {};
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, nullptr, data, &size) != ERROR_SUCCESS) return 0;
    uint32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// A text of at most 255 code units, NUL-terminated in `out`; missing or longer values read as empty.
void readText(HKEY key, const char16_t* name, char16_t (&out)[256]) {
    std::fill(std::begin(out), std::end(out), u'\0');
    DWORD size = sizeof out;
    // The array is cleared again on failure, since a failed query gives no promise about what it
    // left in the buffer.
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size) != ERROR_SUCCESS) {
        std::fill(std::begin(out), std::end(out), u'\0');
        return;
    }
    // The registry does not guarantee a terminator, so one is written after the units read. A
    // value filling all 512 bytes gives 256, which is clamped to 255, and its last unit is
    // replaced by the terminator.
    out[std::min<size_t>(size / 2, 255)] = u'\0';
}

}  // namespace

// Chain 1 is the scheduler chain; any other number gives the power manager.
const DLLExportTable* Session::BuiltInChain(int chain) { return chain == 1 ? &kScheduler : &kPowerManager; }

// Tells whether a recorded implementation has the same iuid, algorithm and first cuid. Merit,
// version, vendor and path play no part, so the same triple from another source counts as a
// duplicate. The scans use this to let the earlier source win, and AttachCameraNames uses it to
// see which cameras are present. It takes m_implLock itself, so do not call it with that lock
// held.
bool Session::HoldsImplementation(uint32_t iuid, uint32_t algorithm, uint32_t cuid0) {
    std::lock_guard lock(m_implLock);
    return std::any_of(m_impls.begin(), m_impls.end(), [&](const ImplList& record) {
        const ImplDesc& desc = record.table->desc;
        return desc.iuid == iuid && desc.algorithm == algorithm && desc.cuids[0] == cuid0;
    });
}

// Runs the start-up steps in an order that later steps rely on. The library folder comes first
// because the developer scans build their paths from it. Built-in tables and service modules come
// before the dispatch table, whose entries are dropped when already held. Camera names come after
// every source, since they depend on what was found. A source that fails does not stop the rest,
// and the method returns success at its end; an allocation exception passes to
// KZTSession_CreateExt.
kztStatus Session::Init() {
    KZT_LOG(tqsdk::LOG_INFO, "--------------------------------------------------------------- KZTSession_Create");
    KZT_LOG(tqsdk::LOG_INFO, "session = %p", static_cast<void*>(this));
    KZT_LOG(tqsdk::LOG_VERBOSE, "ThreadName = SDK app");

    // The user folder.
    PWSTR localAppData = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &localAppData))) {
        const std::u16string quorin = std::u16string(localAppData) + u"/Quorin";
        const std::u16string tqsdk = quorin + u"/TQSDK";
        // The strict comparison keeps one unit for the terminator. It is made before the folders
        // are created, so no folder is made whose path could not be stored.
        if (tqsdk.size() < kFolderSize) {
            // CreateDirectoryW makes one level only, so the parent has to come first. The results
            // are ignored because the call also fails when the folder already exists, the usual
            // case after the first run.
            CreateDirectoryW(quorin.c_str(), nullptr);
            CreateDirectoryW(tqsdk.c_str(), nullptr);
            CopyText(m_userFolder, tqsdk);
        } else {
            KZT_LOG(tqsdk::LOG_ERROR, "Path does not fit in %zu characters: %s", kFolderSize - 1, utf8(tqsdk).c_str());
        }
    }
    // Called whether or not the lookup succeeded; freeing a null pointer does nothing.
    CoTaskMemFree(localAppData);

    // The library folder, with its separator.
    std::u16string library;
    // A folder given through m_origin wins; otherwise it is worked out from the module that
    // contains this code.
    if (m_origin.libraryFolder) {
        library = *m_origin.libraryFolder;
    } else {
        HMODULE self = nullptr;
        char16_t path[kFolderSize] = {};
        // With the FROM_ADDRESS flag the second argument is an address inside the wanted module,
        // not a name. UNCHANGED_REFCOUNT means the handle adds no reference, so nothing has to be
        // released afterwards.
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(&KZTSession_CreateExt), &self) &&
            GetModuleFileNameW(self, path, kFolderSize) < kFolderSize)
            library = folderOf(path);
    }
    if (!CopyText(m_libraryFolder, library))
        KZT_LOG(tqsdk::LOG_ERROR, "Path does not fit in %zu characters: %s", kFolderSize - 1, utf8(library).c_str());
    KZT_LOG(tqsdk::LOG_INFO, "The SDK session library folder: %s", utf8(TextOf(m_libraryFolder)).c_str());

    LoadImplFromTable(BuiltInChain(1));
    LoadImplFromTable(BuiltInChain(2));

    // The results are dropped on purpose of the loop's design: a machine without one of these
    // services just yields KZT_STATUS_ITEM_UNAVAILABLE, and the next row is tried.
    for (const ServiceModule& row : kServiceModules) LoadImplFromServiceFolder(row.service, row.file);

    ReadDispatchTable();

    // The mode decides two things: where the data folder lies, and whether the installer sources
    // and the library folder are searched as well.
    if (!(m_flags & kDeveloperMode)) {
        PWSTR programData = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData))) {
            const std::u16string data = std::u16string(programData) + u"/Quorin/TQSDK/v8/data";
            if (!CopyText(m_dataFolder, data))
                KZT_LOG(tqsdk::LOG_ERROR, "Path does not fit in %zu characters: %s", kFolderSize - 1,
                        utf8(data).c_str());
        }
        CoTaskMemFree(programData);
    } else {
        // Relies on the library folder ending in a separator: "/x/bin/x64/" gives
        // "/x/bin/x64/../../data", which is "/x/data".
        const std::u16string data = std::u16string(TextOf(m_libraryFolder)) + u"../../data";
        if (!CopyText(m_dataFolder, data))
            KZT_LOG(tqsdk::LOG_ERROR, "Path does not fit in %zu characters: %s", kFolderSize - 1, utf8(data).c_str());
        ScanInstallerSources();
        ScanOwnFolder();
    }

    // Has to follow all loading above, because it asks HoldsImplementation which camera modules
    // were recorded.
    AttachCameraNames();
    PrepareNotification();
    KZT_LOG(tqsdk::LOG_INFO, "kztSessionCreate succedded");
    return KZT_STATUS_NO_ERROR;
}

// Finds a module through a Windows service: reads the service's ImagePath, keeps its folder, moves
// to the sibling x64 folder, appends the file name and hands the path to LoadImplFromFile. A
// missing key, an unreadable or non-text value, a path without a folder and a path that is too
// long all end in KZT_STATUS_ITEM_UNAVAILABLE, so a caller cannot tell them apart except by the
// log.
kztStatus Session::LoadImplFromServiceFolder(const char16_t* service, const char16_t* file) {
    const std::u16string keyName = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + service;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return KZT_STATUS_ITEM_UNAVAILABLE;
    // At most 2048 bytes, and terminated here whatever the value holds.
    char16_t image[kFolderSize + 1] = {};
    DWORD type = REG_NONE;
    // In bytes, not units. On entry it is the room offered, on return the length read. The array
    // has one unit more than is offered here, so the terminator written below fits even behind a
    // value that fills the whole room.
    DWORD size = kFolderSize * sizeof(char16_t);
    const LSTATUS read = RegQueryValueExW(key, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(image), &size);
    // Closed before the result is examined, so none of the early returns below has to do it.
    RegCloseKey(key);
    const std::string name = utf8(service);
    // Handled apart from other failures so that a value that is present but too long leaves a
    // trace in the log, while a missing one stays silent.
    if (read == ERROR_MORE_DATA) {
        KZT_LOG(tqsdk::LOG_ERROR, "ImagePath of %s is longer than %zu bytes", name.c_str(),
                kFolderSize * sizeof(char16_t));
        return KZT_STATUS_ITEM_UNAVAILABLE;
    }
    if (read != ERROR_SUCCESS) return KZT_STATUS_ITEM_UNAVAILABLE;
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        KZT_LOG(tqsdk::LOG_ERROR, "ImagePath of %s is not a text", name.c_str());
        return KZT_STATUS_ITEM_UNAVAILABLE;
    }
    // A value of exactly 2048 bytes puts the terminator at index 1024, the spare last unit.
    image[size / sizeof(char16_t)] = u'\0';
    std::u16string path = folderOf(TextOf(image));
    if (path.empty()) {
        KZT_LOG(tqsdk::LOG_ERROR, "ImagePath of %s names no folder: %s", name.c_str(), utf8(TextOf(image)).c_str());
        return KZT_STATUS_ITEM_UNAVAILABLE;
    }
    // A 32-bit service's folder names the 64-bit one once " (x86)" is gone.
    if (const size_t x86 = path.find(u"Program Files (x86)"); x86 != std::u16string::npos)
        path.replace(x86 + 13, 6, u"\\\\\\\\\\\\");
    // The folder already ends in a separator, so ".../bin/x86/" becomes ".../bin/x86/../x64/" plus
    // the file name.
    path += u"../x64/";
    path += file;
    if (path.size() >= kFolderSize) {
        KZT_LOG(tqsdk::LOG_ERROR, "Path does not fit in %zu characters: %s", kFolderSize - 1, utf8(path).c_str());
        return KZT_STATUS_ITEM_UNAVAILABLE;
    }
    // ImagePath may be written in quotes. folderOf cut off the closing quote together with the
    // executable's name, so only the opening one is left to remove.
    if (!path.empty() && path.front() == u'"') path.erase(0, 1);
    return LoadImplFromFile(path.c_str());
}

// Records modules listed under the Dispatch keys without loading them here: each subkey is read
// into a description and a path, and passed to InsertImplDLL. Versions run from 8 down to 2, so an
// implementation already recorded from a newer key is skipped when an older key lists it again. An
// absent version is passed over.
void Session::ReadDispatchTable() {
    for (int version = 8; version >= 2; --version) {
        const std::u16string keyName =
            u"Software\\Quorin\\TQSDK\\v" + platform::toUtf16(std::to_string(version)) + u"\\Dispatch";
        HKEY dispatch = nullptr;
        // KEY_WOW64_64KEY selects the 64-bit view of the registry whatever the bitness of the
        // process.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &dispatch) !=
            ERROR_SUCCESS)
            continue;
        for (DWORD index = 0;; ++index) {
            char16_t subName[255] = {};
            // Set anew for each subkey, because RegEnumKeyExW replaces the capacity with the
            // length of the name it returns.
            DWORD length = 255;
            const LSTATUS listed = RegEnumKeyExW(dispatch, index, subName, &length, nullptr, nullptr, nullptr, nullptr);
            if (listed == ERROR_NO_MORE_ITEMS) break;
            if (listed != ERROR_SUCCESS) continue;
            ImplDesc desc{};
            char16_t path[256] = {};
            HKEY sub = nullptr;
            // If the subkey cannot be opened, desc and path stay zeroed. The empty path then fails
            // the folder test below and the entry is dropped.
            if (RegOpenKeyExW(dispatch, subName, 0, KEY_READ | KEY_WOW64_64KEY, &sub) == ERROR_SUCCESS) {
                desc.group = readNumber(sub, u"group");
                desc.subgroup = readNumber(sub, u"subgroup");
                desc.algorithm = readNumber(sub, u"algorithm");
                desc.iuid = readNumber(sub, u"iuid");
                desc.version.major = static_cast<int16_t>(readNumber(sub, u"versionMajor"));
                desc.version.minor = static_cast<int16_t>(readNumber(sub, u"versionMinor"));
                desc.merit = static_cast<int32_t>(readNumber(sub, u"merit"));
                desc.vendor = readNumber(sub, u"vendor");
                desc.cuids[0] = readNumber(sub, u"cuid");
                desc.cuids[1] = readNumber(sub, u"cuid2");
                desc.cuids[2] = readNumber(sub, u"cuid3");
                desc.cuids[3] = readNumber(sub, u"cuid4");
                readText(sub, u"friendlyName", desc.friendlyName);
                readText(sub, u"path", path);
            }
            const std::u16string_view modulePath = TextOf(path);
            // Only modules whose path holds this folder, written with either separator, are taken.
            // The match is case-sensitive and may lie anywhere in the path.
            const bool ours = modulePath.find(u"Quorin\\TQKIV") != std::u16string_view::npos ||
                              modulePath.find(u"Quorin/TQKIV") != std::u16string_view::npos;
            if (!ours || HoldsImplementation(desc.iuid, desc.algorithm, desc.cuids[0])) {
                // sub is null here when opening it failed; further down it is always open, since a
                // path could be read from it.
                if (sub) RegCloseKey(sub);
                continue;
            }
            std::vector<char16_t> dependencies;
            DWORD bytes = 0;
            // The first query passes no buffer and only asks for the size in bytes. An absent or
            // empty list leaves the vector empty and the module is recorded without dependencies.
            if (RegQueryValueExW(sub, u"dependencies", nullptr, nullptr, nullptr, &bytes) == ERROR_SUCCESS && bytes) {
                try {
                    // Two extra zero units close the list even if the stored value lacks its
                    // terminators: 10 bytes give 5 + 2 = 7 units.
                    dependencies.assign(bytes / 2 + 2, u'\0');
                    if (RegQueryValueExW(sub, u"dependencies", nullptr, nullptr,
                                         reinterpret_cast<BYTE*>(dependencies.data()), &bytes) != ERROR_SUCCESS)
                        dependencies.clear();
                } catch (const std::bad_alloc&) {
                    dependencies.clear();
                }
            }
            RegCloseKey(sub);
            // Counts the units read from the registry, not the two zeros added behind them.
            const size_t units = dependencies.empty() ? 0 : bytes / 2;
            InsertImplDLL(desc, path, dependencies.empty() ? nullptr : dependencies.data(), units);
        }
        RegCloseKey(dispatch);
    }
}

namespace {

// Matches `prefix` at `at` as a scanf format would: a space stands for any run of white space,
// none included.
bool literal(std::string_view line, std::string_view prefix, size_t& at) {
    // at moves forward as characters match and is not put back on failure, so a caller that tries
    // another pattern has to reset it first. A prefix such as " <RegistryKey" matches with or
    // without indentation.
    for (const char c : prefix) {
        if (c == ' ') {
            while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        } else if (at < line.size() && line[at] == c) {
            ++at;
        } else {
            return false;
        }
    }
    return true;
}

// One field of ` <Name="..." ...`: `prefix`, then one to 1023 characters up to `end`; false when
// the line does not hold it there.
bool field(std::string_view line, std::string_view prefix, size_t& at, std::string& out, char end = '"') {
    // With `<RegistryKey Key="abc"`, the prefix ends at 18, the closing quote is at 21, out
    // becomes "abc" and at moves to 22, ready for the next field. An empty field is refused, so a
    // line with Value="" is not taken as a value line.
    if (!literal(line, prefix, at)) return false;
    const size_t close = line.find(end, at);
    if (close == std::string_view::npos || close == at || close - at > 1023) return false;
    out.assign(line.substr(at, close - at));
    at = close + 1;
    return true;
}

// What has been gathered between an opening RegistryKey line and its closing one. Values are
// accepted only while open is set.
struct InstallerKey {
    bool open = false;
    ImplDesc desc{};
    std::u16string path;
    std::u16string dependencies;
};

}  // namespace

// Reads module descriptions from the installer's component files, line by line and without an XML
// parser. An opening line resets the key, value lines fill it, dependency lines append to it, and
// the closing line passes it to InsertImplDLL if the module file exists and is not held yet. Each
// element therefore has to sit on one line with its attributes in the expected order.
void Session::ScanInstallerSources() {
    const std::u16string library(TextOf(m_libraryFolder));
    const std::u16string folder = library + u"/../../_studio/ltsdk_installer/runtime_installer/";
    const std::u16string pattern = folder + u"*_components.wxi";
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        KZT_LOG(tqsdk::LOG_ERROR, "!!! WXI files not found in %s", utf8(pattern).c_str());
        return;
    }
    do {
        const std::u16string fileName(TextOf(found.cFileName));
        // Inside a do-while, continue goes to the condition, so the next file is still fetched.
        if (fileName.find(u"camera_kiv") != std::u16string::npos || fileName.find(u"zelta") != std::u16string::npos)
            continue;
        const std::string file = utf8(folder + fileName);
        std::ifstream in(file);
        if (!in) {
            KZT_LOG(tqsdk::LOG_ERROR, "Error opening file %s", file.c_str());
            continue;
        }
        const std::string source = utf8(fileName);
        // Lives for one file, so an entry left unclosed at the end of a file does not run into the
        // next.
        InstallerKey key;
        std::string line;
        while (std::getline(in, line)) {
            // Longer lines than the format's are skipped whole: a piece of one is no line of its own.
            if (line.size() > 1023) {
                KZT_LOG(tqsdk::LOG_ERROR, "Line longer than 1023 characters skipped in %s", file.c_str());
                continue;
            }
            std::string a, b, c;
            size_t at = 0;
            // Both attributes are needed, Key before Root. Their texts are not used; the line only
            // starts a fresh entry and drops whatever an unclosed one had gathered.
            if (field(line, " <RegistryKey Key=\"", at, a) && field(line, " Root=\"", at, b)) {
                key = InstallerKey{};
                key.open = true;
                continue;
            }
            // The failed attempt above may have moved the position, so matching starts again from
            // the beginning of the line.
            at = 0;
            if (key.open && field(line, " <RegistryValue Name=\"", at, a) && field(line, " Value=\"", at, b) &&
                field(line, " Type=\"", at, c)) {
                ImplDesc& d = key.desc;
                // Converted for every value, even the texts, where the result is not used. Input
                // that is no number gives 0, and a negative one wraps: "-1" becomes 0xFFFFFFFF and
                // is -1 again when cast for merit.
                const uint32_t number = static_cast<uint32_t>(std::strtol(b.c_str(), nullptr, 10));
                if (a == "group") d.group = number;
                else if (a == "subgroup") d.subgroup = number;
                else if (a == "algorithm") d.algorithm = number;
                else if (a == "iuid") d.iuid = number;
                else if (a == "versionMajor") d.version.major = static_cast<int16_t>(number);
                else if (a == "versionMinor") d.version.minor = static_cast<int16_t>(number);
                else if (a == "merit") d.merit = static_cast<int32_t>(number);
                else if (a == "vendor") d.vendor = number;
                else if (a == "cuid") d.cuids[0] = number;
                else if (a == "cuid2") d.cuids[1] = number;
                else if (a == "cuid3") d.cuids[2] = number;
                else if (a == "cuid4") d.cuids[3] = number;
                else if (a == "friendlyName") {
                    const std::u16string name = platform::toUtf16(b);
                    // Clearing first keeps the tail of an earlier, longer name out, and copying at
                    // most 255 units keeps the last one as terminator.
                    std::fill(std::begin(d.friendlyName), std::end(d.friendlyName), u'\0');
                    std::copy_n(name.begin(), std::min<size_t>(name.size(), 255), d.friendlyName);
                } else if (a == "path") {
                    const std::u16string value = platform::toUtf16(b);
                    constexpr std::u16string_view arch = u"$(var.Product_arch)\\";
                    // Everything up to and including the architecture variable is replaced by the
                    // library folder, so a value ending in "$(var.Product_arch)\mod.so" becomes
                    // the library folder plus "mod.so". Without the variable the whole value is
                    // appended.
                    const size_t cut = value.find(arch);
                    const std::u16string path =
                        library + (cut == std::u16string::npos ? value : value.substr(cut + arch.size()));
                    if (path.size() < kFolderSize)
                        key.path = path;
                    else
                        KZT_LOG(tqsdk::LOG_ERROR, "Path does not fit in %zu characters: %s", kFolderSize - 1,
                                utf8(path).c_str());
                }
                continue;
            }
            at = 0;
            if (key.open && field(line, " <MultiStringValue>", at, a, '<') &&
                (--at, literal(line, "</MultiStringValue>", at))) {
                const std::u16string entry = platform::toUtf16(a);
                // Counts the separator only when there is an entry before: 10 units held plus an
                // entry of 5 give 10 + 1 + 5 = 16. An entry that does not fit is left out whole,
                // and later, shorter ones may still be added.
                const size_t grown = key.dependencies.size() + (key.dependencies.empty() ? 0 : 1) + entry.size();
                if (grown < kFolderSize) {
                    if (!key.dependencies.empty()) key.dependencies += u';';
                    key.dependencies += entry;
                } else {
                    KZT_LOG(tqsdk::LOG_ERROR, "Dependencies do not fit in %zu characters: %s", kFolderSize - 1,
                            a.c_str());
                }
                continue;
            }
            // Reached only by lines that matched none of the patterns above.
            if (key.open && line.find("</RegistryKey>") != std::string::npos) {
                key.open = false;
                if (key.path.empty()) continue;
                // Opening the file is the test for its existence: sources may describe modules
                // that were not built.
                if (!std::ifstream(utf8(key.path))) continue;
                const std::string friendly = FriendlyName(key.desc);
                if (HoldsImplementation(key.desc.iuid, key.desc.algorithm, key.desc.cuids[0])) {
                    KZT_LOG(tqsdk::LOG_INFO, "Module with such iuid already loaded: %s '%s'", source.c_str(),
                            friendly.c_str());
                    continue;
                }
                KZT_LOG(tqsdk::LOG_DEBUG, "### Found description table in %s for '%s'", source.c_str(),
                        friendly.c_str());
                InsertImplDLL(key.desc, key.path.c_str(), key.dependencies.c_str(), key.dependencies.size());
            }
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// Loads the libraries in two subfolders and in the library folder itself, the empty name in the
// middle. Files that are no modules and files already in m_modules are passed over.
void Session::ScanOwnFolder() {
    const std::u16string library(TextOf(m_libraryFolder));
    for (const std::u16string_view sub : {u"Quorin.Tavrix/"sv, u""sv, u"Quorin.Face/"sv}) {
        const std::u16string folder = library + std::u16string(sub);
        // In the Tavrix folder every shared library is tried; elsewhere only names starting with
        // libkzt.
        const std::u16string pattern = folder + (sub.find(u"Tavrix") != std::u16string_view::npos ? u"*.so" : u"libkzt*.so");
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
            const std::u16string_view name = TextOf(found.cFileName);
            if (std::find(std::begin(kNotModules), std::end(kNotModules), name) != std::end(kNotModules)) continue;
            const std::u16string path = folder + std::u16string(name);
            bool known = false;
            {
                // The inner block limits the lock to the search, so it is not held while
                // LoadImplFromFile runs. The comparison is on the exact path text.
                std::lock_guard lock(m_moduleLock);
                known = std::any_of(m_modules.begin(), m_modules.end(), [&](const Module& m) { return m.path == path; });
            }
            if (!known) LoadImplFromFile(path.c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
}

// Attaches a list of camera names to the session, built from the camera implementations recorded
// so far. If either registry key has a non-zero EnableAllMFCameras, or none of the three
// implementations is held, nothing is attached.
void Session::AttachCameraNames() {
    for (const char16_t* keyName : {u"Software\\Quorin\\TQSDK", u"Software\\Wow6432Node\\Quorin\\TQSDK"}) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) continue;
        uint32_t enable = 0;
        DWORD type = REG_NONE;
        DWORD size = sizeof enable;
        const LSTATUS read =
            RegQueryValueExW(key, u"EnableAllMFCameras", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size);
        RegCloseKey(key);
        // Only a value of exactly four bytes counts; a missing, shorter or zero one lets the
        // search go on to the next key.
        if (read == ERROR_SUCCESS && size == sizeof enable && enable != 0) return;
    }
    // The modules compare these texts unit by unit, the mis-encoded marks included.
    std::u16string names;
    if (HoldsImplementation(KZTFourCC("ZLXC"), 0, kztCuid::KZTCapture))
        names += u"=Cam RGB\u0001=Cam DPT\u0001>Quorin\u00C2\u00AE Tavrix\u00E2\u201E\u00A2 3D \u0001>Quorin(R) Tavrix(TM) 3D "sv;
    if (HoldsImplementation(KZTFourCC("HX7C"), 0, kztCuid::KZTCapture)) names += u"\u0001>HX7 "sv;
    if (HoldsImplementation(KZTFourCC("M540"), 0, kztCuid::KZTCapture))
        names += u"=Quorin(R) Tavrix(TM) 3D Camera - Depth\u0001=Quorin(R) Tavrix(TM) 3D Camera - RGB\u0001>MX820"sv;
    if (names.empty()) return;
    // The length is in bytes and includes the terminator: with only the HX7C module the text has 6
    // units, giving (6 + 1) * 2 = 14 bytes.
    AttachBuffer(kCameraNamesId, reinterpret_cast<const uint8_t*>(names.c_str()),
                 static_cast<int32_t>((names.size() + 1) * sizeof(char16_t)));
}

// Creates and initialises a session, handing it out only if Init succeeds. *instance is cleared
// first, so after a failure the caller holds null. The version numbers are the caller's own; they
// are stored as a buffer on the session and logged, not checked.
kztStatus KZTSession_CreateExt(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision, int32_t flags,
                               uint32_t, KZTSession** instance) {
    if (!instance) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on instance");
        return KZT_STATUS_HANDLE_INVALID;
    }
    *instance = nullptr;
    // Stays in force when the non-throwing new below returns null, so that case needs no branch of
    // its own.
    kztStatus status = KZT_STATUS_ALLOC_FAILED;
    Session* session = new (std::nothrow) Session(flags);
    if (session) {
        try {
            status = session->Init();
        } catch (const std::bad_alloc&) {
            status = KZT_STATUS_ALLOC_FAILED;
        }
        // Codes above zero are warnings and still count as success.
        if (status >= KZT_STATUS_NO_ERROR) {
            *instance = session;
            const uint32_t version[4] = {major, minor, build, revision};
            session->AttachBuffer(Session::kAppVersionId, reinterpret_cast<const uint8_t*>(version), sizeof version);
        } else {
            // A session that failed to start is given up through its own Release, not by delete.
            session->Release();
        }
    }
    KZT_LOG(tqsdk::LOG_INFO, "App linked with libkzt version %d.%d.%d.%d", static_cast<int>(major),
            static_cast<int>(minor), static_cast<int>(build), static_cast<int>(revision));
    KZT_LOG(tqsdk::LOG_INFO, "KZTSession_CreateExt returned %d", status);
    return status;
}

// Shorthand for callers that give no version and no flags; the attached version is then 0.0.0.0.
kztStatus KZTSession_Create(KZTSession** instance) { return KZTSession_CreateExt(0, 0, 0, 0, 0, 0, instance); }
