#pragma once
// The session's module records, its implementation list and the module loader.
//
// Threads: any thread may call in. The module lock guards the module list and every handle in its
// records; the implementation lock guards the implementation list. Both are recursive, because a
// module's KZTModuleInit runs under them and may call back into the session on the same thread.
// When both are held, the implementation lock is taken first.

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "ExportTable.h"
#include "kzt/KZTSession.h"
#include "platform/types.h"

class Session {
public:
    struct Dependency {
        HMODULE handle = nullptr;  // null until loaded
        std::u16string path;
    };

    // One module file, by the path it was registered with.
    struct Module {
        std::list<Dependency> dependencies;  // loaded before the module, in this order
        std::u16string path;
        HMODULE handle = nullptr;  // null until loaded, and again once unloaded
        bool loading = false;      // its KZTModuleInit is running
    };

    // One listed implementation.
    struct ImplList {
        const DLLExportTable* table = nullptr;  // a module's entry, a caller's entry or `entry` below
        Module* module = nullptr;               // null for tables in the caller's memory
        DLLExportTable entry{};                 // for descriptions known before their module is loaded
        void* spare = nullptr;
    };

    Session() = default;
    // Unloads every module this session loaded, each exactly once.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Registers the module at `path`, loads it with its dependencies and lists every entry of its
    // table.
    kztStatus LoadImplFromFile(const char16_t* path);
    // Removes the entries of a module this session loaded, found by file name or path, and unloads it
    // once.
    kztStatus UnloadImplFromFile(const char16_t* name);
    // Lists every entry of a chain in the caller's memory, without a module record.
    kztStatus LoadImplFromTable(const DLLExportTable* table);
    // Removes the list records of a chain's entries: 0 when any was removed, else -3.
    kztStatus UnloadImplFromTable(const DLLExportTable* table);

    // The record of `path` (compared code unit by code unit), made when missing; null when memory
    // runs out.
    Module* FindModule(const char16_t* path);
    // Links the one record of `pending` into the list in order of preference; 103 (and the record
    // stays in `pending`) when the element before its place is the same table entry.
    kztStatus InsertImpl(std::list<ImplList>& pending);
    // Lists the entries of `chain`, or, without one, loads `module` and lists its own table.
    kztStatus LoadAllImpl(const DLLExportTable* chain, Module* module);
    kztStatus LoadDLLWithDependencies(Module* module);
    HMODULE PreloadLibrary(const std::u16string& path);
    HMODULE myLoadLibrary(const std::u16string& path);
    // Registers a description from the registry or an installer source for loading on first use;
    // `dependencies` holds `length` code units, entries separated by ";" or NUL.
    kztStatus InsertImplDLL(const KZTSession::ImplDesc& desc, const char16_t* path, const char16_t* dependencies,
                            size_t length);

    // Views of the lists, in their order; the records stay in place until they are removed.
    std::vector<const ImplList*> Implementations();
    std::vector<const Module*> Modules();

private:
    void UnloadAllModules();

    std::recursive_mutex m_implLock;
    std::list<ImplList> m_impls;  // GUARDED_BY(m_implLock), in order of preference
    std::recursive_mutex m_moduleLock;
    std::list<Module> m_modules;  // GUARDED_BY(m_moduleLock), newest first
};
