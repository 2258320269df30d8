/*
 * Keeps a ranked list of implementation descriptions together with the records of the module files
 * that supply them, and loads or unloads those files. A path first gets a module record; loading
 * it brings in its dependencies, runs its init export and links the entries of its export table
 * into the list. Descriptions can also be listed ahead of time, with the file loaded later, or
 * come from a table in the caller's memory that has no module record. List records point into
 * module memory, so on unloading they are removed or reset before the library is freed. Code that
 * needs both locks takes the implementation lock before the module lock.
 */
#include "Session.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include "Log.h"
#include "Text.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/strings.h"

using namespace std::string_view_literals;

namespace {

constexpr char kLogSource[] = "_studio/core/session/src/session";

std::string utf8(const std::u16string& text) { return platform::toUtf8(text); }


// Strict ordering by merit, then major, then minor version; equal ranks give false. InsertImpl
// relies on this to put a newcomer behind its equals: with merits 30, 20, 10 listed, another 20 of
// the same version lands just before the 10.
bool sortsBelow(const KZTSession::ImplDesc& element, const KZTSession::ImplDesc& record) {
    if (element.merit != record.merit) return element.merit < record.merit;
    if (element.version.major != record.version.major) return element.version.major < record.version.major;
    return element.version.minor < record.version.minor;
}

bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Loads a module file no other user can change, from the very file that was checked, without
// system error dialogs. On failure the thread's last error holds the system error number and `why`
// the reason.
HMODULE loadModuleFile(const std::u16string& path, std::string& why) {
    // Backslashes become slashes before the check, so "\a\b" passes as "/a/b", while "C:\a"
    // becomes "C:/a" and is refused because it doesn't start with a slash.
    std::string narrow = utf8(path);
    std::replace(narrow.begin(), narrow.end(), '\\', '/');
    if (narrow.empty() || narrow.front() != '/') {
        why = narrow + " is not a full path";
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD previousMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previousMode);
    HMODULE module = platform::LoadTrustedLibrary(narrow);
    // Read at once, because restoring the error mode may overwrite the thread's last error; it is
    // put back as the final step for callers that log it.
    const DWORD error = GetLastError();
    if (!module) why = platform::lastLoadErrorText();
    SetThreadErrorMode(previousMode, nullptr);
    SetLastError(error);
    return module;
}

using ModuleFunction = void (*)();

// A module's entry point that throws is logged; the module stays loaded, so its one unload still
// balances its one load.
void callExport(HMODULE module, const char* name) {
    auto function = reinterpret_cast<ModuleFunction>(GetProcAddress(module, name));
    // The init and cleanup exports are optional: a module without one is simply not called.
    if (!function) return;
    try {
        function();
    } catch (...) {
        KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling %s", KZTStatusName(KZT_STATUS_INIT_FAILED), name);
    }
}

// The session's entry points return a status whatever happens inside: running out of memory is
// KZT_STATUS_ALLOC_FAILED.
template <class F>
kztStatus guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return KZT_STATUS_ALLOC_FAILED;
    }
}

}  // namespace

Session::Session(int32_t flags) : Session(flags, Origin{}) {}

Session::Session(int32_t flags, Origin origin) : m_flags(flags), m_origin(std::move(origin)) {
    SetOwningSession(this);
}

Session::~Session() {
    // Read before DetachAll, which drops the metadata holding the marker.
    const bool keepModules = QueryBufferSize(kKeepModulesId) > 0;
    DetachAll();
    KZTBase* scheduler = nullptr;
    KZTBase* allocator = nullptr;
    {
        // The pointers are taken out under the lock but released after it, so the objects' own
        // teardown code doesn't run with the implementation lock held.
        std::lock_guard lock(m_implLock);
        std::swap(scheduler, m_defaultScheduler);
        std::swap(allocator, m_defaultAllocator);
    }
    // Their code lives in modules, which stay loaded until the objects are gone.
    if (scheduler) scheduler->Release();
    if (allocator) allocator->Release();
    // Neither the cleanup export nor FreeLibrary is called on this path; just the session's
    // records go, list records first because they refer to the module records.
    if (keepModules) {
        std::lock_guard implLock(m_implLock);
        m_impls.clear();
        std::lock_guard moduleLock(m_moduleLock);
        m_modules.clear();  // their handles stay loaded, as the marker asks
    } else {
        UnloadAllModules();
    }
    CloseMailslot();
    KZT_LOG(tqsdk::LOG_DEBUG, "session = %p", static_cast<void*>(this));
}

kztStatus Session::LoadImplFromFile(const char16_t* path) {
    return guarded([&] {
        if (!path) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on dllName");
            return KZT_STATUS_HANDLE_INVALID;
        }
        // An existing record for the path is reused, so a repeated call doesn't load the file
        // twice, though it does offer its entries to the list again. After a failed load the
        // record stays with a null handle, and the next call tries again.
        Module* module = FindModule(path);
        if (!module) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on module");
            return KZT_STATUS_ALLOC_FAILED;
        }
        return LoadAllImpl(nullptr, module);
    });
}

kztStatus Session::UnloadImplFromFile(const char16_t* name) {
    return guarded([&] {
        if (!name) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on dllName");
            return KZT_STATUS_HANDLE_INVALID;
        }
        // Both locks are held to the end, so no other thread can pick a list record whose module
        // is about to be unloaded.
        std::lock_guard implLock(m_implLock);
        std::lock_guard moduleLock(m_moduleLock);
        // This lookup adds no reference to the module, so the single FreeLibrary below balances
        // the session's single load.
        HMODULE handle = GetModuleHandleW(name);
        // Only a module this session holds is unloaded: another holder's load is not ours to drop.
        auto module = std::find_if(m_modules.begin(), m_modules.end(),
                                   [&](const Module& m) { return handle && m.handle == handle; });
        if (module == m_modules.end()) {
            // With a null handle the lookup itself has already set the last error; here the
            // library is in the process but not held by this session, so an error number has to be
            // supplied for the log.
            if (handle) SetLastError(ERROR_MOD_NOT_FOUND);
            KZT_LOG(tqsdk::LOG_ERROR, "Error %u locating %s", static_cast<unsigned>(GetLastError()),
                    platform::toUtf8(name).c_str());
            return KZT_STATUS_ITEM_UNAVAILABLE;
        }
        // Must run while the module is still loaded, since walking the chain reads the module's
        // memory. The result is also this method's result: when no record points at the module's
        // own entries it is KZT_STATUS_ITEM_UNAVAILABLE, although the module is still unloaded
        // below.
        const kztStatus status = UnloadImplFromTable(kztGetExportTable(handle));
        // Entries listed again after other entries of equal rank are still in the list; none may
        // outlive the module's memory.
        m_impls.remove_if([&](const ImplList& r) { return r.module == &*module && r.table != &r.entry; });
        // Descriptions from the registry keep their place, and load the module again on next use.
        for (ImplList& record : m_impls) {
            if (record.module != &*module) continue;
            // The creation function lies in the module's code, so keeping the pointer would leave
            // it dangling after FreeLibrary.
            record.entry.createInstance = nullptr;
            record.entry.suid = 0;
        }
        callExport(handle, KZT_MODULE_CLEANUP_NAME);
        // Dependencies keep their handles, so a later load of this module skips preloading them;
        // UnloadAllModules frees them.
        FreeLibrary(handle);
        module->handle = nullptr;  // a later LoadImplFromFile loads it again
        return status;
    });
}

kztStatus Session::LoadImplFromTable(const DLLExportTable* table) {
    // A null table reaches LoadAllImpl with no module either and comes back as
    // KZT_STATUS_HANDLE_INVALID. The list keeps pointers to the caller's entries, so their memory
    // must stay valid until they are removed.
    return guarded([&] { return LoadAllImpl(table, nullptr); });
}

kztStatus Session::UnloadImplFromTable(const DLLExportTable* table) {
    std::lock_guard lock(m_implLock);
    bool removed = false;
    ForEachTableEntry(table, [&](const DLLExportTable* entry) {
        // Entries are matched by address, not by content, and one record is erased per entry: an
        // entry listed twice keeps its second record.
        auto record = std::find_if(m_impls.begin(), m_impls.end(), [&](const ImplList& r) { return r.table == entry; });
        if (record == m_impls.end()) return;
        m_impls.erase(record);
        removed = true;
    });
    return removed ? KZT_STATUS_NO_ERROR : KZT_STATUS_ITEM_UNAVAILABLE;
}

Session::Module* Session::FindModule(const char16_t* path) {
    if (!path) return nullptr;
    try {
        std::lock_guard lock(m_moduleLock);
        for (Module& module : m_modules)
            if (module.path == path) return &module;
        // The list never moves its nodes, so the returned pointer, and the one in each ImplList,
        // stays valid while further modules are added.
        m_modules.emplace_front();
        m_modules.front().path = path;
        return &m_modules.front();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

kztStatus Session::InsertImpl(std::list<ImplList>& pending) {
    ImplList& record = pending.front();
    const KZTSession::ImplDesc& desc = record.table->desc;
    KZT_LOG(tqsdk::LOG_VERBOSE, "Inserting implementation %s, CUID = %x", FriendlyName(desc).c_str(), desc.cuids[0]);
    std::lock_guard lock(m_implLock);
    // The list runs from highest to lowest rank, so the first element ranking below the newcomer
    // marks its place.
    auto place = std::find_if(m_impls.begin(), m_impls.end(),
                              [&](const ImplList& element) { return sortsBelow(element.table->desc, desc); });
    // Only the direct neighbour is compared. Take a chain of equal-ranked entries A and B listed
    // twice: the second A finds B before its place and is linked again, giving A, B, A, and then B
    // follows it.
    if (place != m_impls.begin() && std::prev(place)->table == record.table) return KZT_STATUS_DATA_NOT_CHANGED;
    // Splicing moves the node itself without copying or allocating. A record whose table points at
    // its own entry, as InsertImplDLL builds it, would otherwise be left pointing into the old
    // copy.
    m_impls.splice(place, pending, pending.begin());
    return KZT_STATUS_NO_ERROR;
}

kztStatus Session::LoadAllImpl(const DLLExportTable* chain, Module* module) {
    if (!chain) {
        const kztStatus status = LoadDLLWithDependencies(module);
        if (status < KZT_STATUS_NO_ERROR) {
            KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling LoadDLLWithDependencies(module)", KZTStatusName(status));
            return status;
        }
        std::lock_guard lock(m_moduleLock);
        chain = kztGetExportTable(module->handle);
        if (!chain) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on table");
            return KZT_STATUS_INIT_FAILED;
        }
    } else if (!IsTableEntry(chain)) {
        // A chain whose first entry is no entry is not a table: nothing would be listed.
        KZT_LOG(tqsdk::LOG_ERROR, "failed on table");
        return KZT_STATUS_INIT_FAILED;
    }
    // Each entry overwrites the status, so the caller gets the last entry's result; a chain whose
    // last entry was already in place gives KZT_STATUS_DATA_NOT_CHANGED even if earlier ones were
    // added.
    kztStatus status = KZT_STATUS_NO_ERROR;
    try {
        ForEachTableEntry(chain, [&](const DLLExportTable* entry) {
            // A one-element list lets InsertImpl take the node over; if it declines, the record is
            // freed here at the end of the step.
            std::list<ImplList> pending(1);
            pending.front().table = entry;
            pending.front().module = module;
            status = InsertImpl(pending);
        });
    } catch (const std::bad_alloc&) {
        // Entries linked before memory ran out stay listed.
        return KZT_STATUS_ALLOC_FAILED;
    }
    return status;
}

kztStatus Session::LoadDLLWithDependencies(Module* module) {
    if (!module) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on module");
        return KZT_STATUS_HANDLE_INVALID;
    }
    // The implementation lock is taken although just module records change here: the module's init
    // function runs inside this call and may call back for that lock, which would then be taken in
    // the wrong order.
    std::lock_guard implLock(m_implLock);
    std::lock_guard moduleLock(m_moduleLock);
    if (!module->handle && !module->loading) {
        // A dependency that fails to load doesn't stop the module: its handle stays null, the
        // failure is logged, and it is tried again at the next load of this module.
        for (Dependency& dependency : module->dependencies)
            if (!dependency.handle) dependency.handle = PreloadLibrary(dependency.path);
        // A KZTModuleInit that asks for its own module again finds it not ready instead of recursing.
        module->loading = true;
        HMODULE handle = myLoadLibrary(module->path);
        module->loading = false;
        module->handle = handle;
    }
    return module->handle ? KZT_STATUS_NO_ERROR : KZT_STATUS_INIT_FAILED;
}

HMODULE Session::PreloadLibrary(const std::u16string& path) {
    KZT_LOG(tqsdk::LOG_INFO, "Preloading %s", utf8(path).c_str());
    std::string why;
    // Unlike myLoadLibrary, this doesn't call the init export, so a dependency is loaded purely as
    // a library.
    HMODULE module = loadModuleFile(path, why);
    if (!module) KZT_LOG(tqsdk::LOG_ERROR, "!!! Error preloading %s: %s", utf8(path).c_str(), why.c_str());
    return module;
}

HMODULE Session::myLoadLibrary(const std::u16string& path) {
    KZT_LOG(tqsdk::LOG_INFO, "loading %s", utf8(path).c_str());
    std::string why;
    HMODULE module = loadModuleFile(path, why);
    if (!module) {
        const DWORD error = GetLastError();
        KZT_LOG(tqsdk::LOG_ERROR, "Error %u loading %s: %s", static_cast<unsigned>(error), utf8(path).c_str(),
                why.c_str());
        return nullptr;
    }
    // Runs before the handle is stored in the module record, so a session call made from inside it
    // still sees the module as not loaded.
    callExport(module, KZT_MODULE_INIT_NAME);
    return module;
}

kztStatus Session::InsertImplDLL(const KZTSession::ImplDesc& desc, const char16_t* path, const char16_t* dependencies,
                                 size_t length) {
    return guarded([&] {
        KZT_LOG(tqsdk::LOG_DEBUG, "Inserting implementation '%s' cuid0=%u cuid1=%u cuid2=%u cuid3=%u",
                FriendlyName(desc).c_str(), desc.cuids[0], desc.cuids[1], desc.cuids[2], desc.cuids[3]);
        Module* module = FindModule(path);
        if (!module) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on module");
            return KZT_STATUS_ALLOC_FAILED;
        }
        {
            std::lock_guard lock(m_moduleLock);
            // The first description that brings dependencies settles them for the module; later
            // descriptions of the same path leave the list alone.
            if (dependencies && length > 0 && module->dependencies.empty()) {
                const std::u16string& modulePath = module->path;
                // The base of the reverse iterator lies just past the separator, so the folder
                // keeps it: "/a/b/c.so" gives "/a/b/". A path without a separator gives an empty
                // folder.
                const auto lastSeparator = std::find_if(modulePath.rbegin(), modulePath.rend(), isSeparator);
                const std::u16string folder(modulePath.begin(), lastSeparator.base());
                const std::u16string_view list(dependencies, length);
                std::list<Dependency> records;
                for (size_t start = 0; start < list.size();) {
                    // The sv suffix keeps the NUL inside the literal, so both ";" and NUL end an
                    // element. For "x.so;/y.so" plus a NUL (length 11) the elements are 0 to 4,
                    // placed in the module's folder, and 5 to 10, kept as a full path; start then
                    // becomes 11 and the loop ends.
                    const size_t end = std::min(list.find_first_of(u";\0"sv, start), list.size());
                    const std::u16string_view element = list.substr(start, end - start);
                    // An empty element ends the list, so a double NUL stops the parsing and "a;;b"
                    // yields just "a".
                    if (element.empty()) break;
                    Dependency& record = records.emplace_back();
                    record.path = isSeparator(element.front()) ? std::u16string(element) : folder + std::u16string(element);
                    start = end + 1;
                }
                // The records are built aside and moved in one step that can't fail, so running
                // out of memory while parsing leaves the module without half a list.
                module->dependencies.splice(module->dependencies.end(), records);
            }
        }
        // A description with neither an interface nor an implementation id has nothing to be
        // matched by, so the module is loaded now and its own table is listed. The result of that
        // load is not passed on: the call reports success even when the module can't be loaded.
        if (desc.cuids[0] == 0 && desc.iuid == 0) {
            LoadAllImpl(nullptr, module);
            return KZT_STATUS_NO_ERROR;
        }
        std::list<ImplList> pending(1);
        ImplList& record = pending.front();
        record.entry.desc = desc;
        // The table points at the record's own copy of the description, so the list can rank it
        // while the module file is still unloaded.
        record.table = &record.entry;
        record.module = module;
        return InsertImpl(pending);
    });
}

std::vector<const Session::ImplList*> Session::Implementations() {
    std::lock_guard lock(m_implLock);
    std::vector<const ImplList*> records;
    for (const ImplList& record : m_impls) records.push_back(&record);
    return records;
}

std::vector<const Session::Module*> Session::Modules() {
    std::lock_guard lock(m_moduleLock);
    std::vector<const Module*> records;
    for (const Module& record : m_modules) records.push_back(&record);
    return records;
}

void Session::UnloadAllModules() {
    std::lock_guard implLock(m_implLock);
    m_impls.clear();  // every record may point into a module
    std::lock_guard moduleLock(m_moduleLock);
    for (Module& module : m_modules) {
        if (module.handle) {
            // Cleanup runs while the module and its dependencies are still loaded, because it may
            // call into them; the dependencies are freed after the module that uses them.
            callExport(module.handle, KZT_MODULE_CLEANUP_NAME);
            FreeLibrary(module.handle);
            module.handle = nullptr;
        }
        for (Dependency& dependency : module.dependencies) {
            if (dependency.handle) FreeLibrary(dependency.handle);
            dependency.handle = nullptr;
        }
    }
    m_modules.clear();
}
