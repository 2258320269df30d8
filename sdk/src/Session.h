#pragma once
// The SDK session: its module records, implementation list and module loader; start-up and module
// discovery; queries and creation; its metadata; the data-access notification and its folders.
//
// Threads: any thread may call in once start-up (Init) is done. The module lock guards the module
// list and every handle in its records; the implementation lock guards the implementation list, the
// default objects, the instance map and every creation. Both are recursive, because a module's
// KZTModuleInit and creation functions run under them and may call back into the session on the same
// thread. When both are held, the implementation lock is taken first. The notification lock guards
// the mailslot handle and the sending of messages; the counters change atomically without it.

#include <array>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ExportTable.h"
#include "KZTMetadataImpl.h"
#include "kzt/KZTAllocator.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTNotification.h"
#include "kzt/KZTSession.h"
#include "platform/types.h"

using ImplDesc = KZTSession::ImplDesc;

class Session final
    : public KZTAddRefImpl<KZTBaseImpl5<KZTSession, KZTSessionService, KZTMetadataImpl, KZTDataAccessNotification, SDKPaths>> {
public:
    static constexpr uint32_t kAppVersionId = 0x361037D4;
    static constexpr uint32_t kCameraNamesId = 0x87AD31F0;
    static constexpr uint32_t kKeepModulesId = 0x4D464850;  // 'PHFM'
    static constexpr size_t kFolderSize = 1024;              // code units of each folder, with its NUL
    static constexpr int32_t kDeveloperMode = 1;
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

    // Where the session's library lies (with its separator) and who runs it, as the notification
    // names them; what the maker leaves out is taken from this process.
    struct Origin {
        std::optional<std::u16string> libraryFolder{};  // else the folder of the file holding the session
        std::optional<std::u16string> user{};           // else the process's user
        std::optional<std::u16string> program{};        // else the process's program file
    };

    explicit Session(int32_t flags = 0);
    Session(int32_t flags, Origin origin);
    // Detaches the metadata, releases the default objects and unloads every module this session
    // loaded, each exactly once (unless the metadata holds 'PHFM').
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Start-up: folders, the built-in tables, the service folders, the dispatch registry, developer
    // sources, the camera names and the notification record. Always 0.
    kztStatus Init();

    void* QueryInstance(uint32_t cuid) override;

    // KZTSession
    ImplVersion QueryVersion() override;
    kztStatus QueryImpl(const ImplDesc* templat, int32_t index, ImplDesc* desc) override;
    kztStatus CreateImpl(const ImplDesc* desc, uint32_t iuid, uint32_t cuid, void** instance) override;
    kztStatus QueryModuleDesc(void* instance, ImplDesc* desc) override;
    KZTImage* CreateImage(KZTImage::ImageInfo* info, KZTImage::ImageData* data) override;
    KZTAudio* CreateAudio(KZTAudio::AudioInfo* info, KZTAudio::AudioData* data) override;
    // Registers the module at `path`, loads it with its dependencies and lists every entry of its
    // table.
    kztStatus LoadImplFromFile(const char16_t* path) override;
    // Removes the entries of a module this session loaded, found by file name or path, and unloads it
    // once.
    kztStatus UnloadImplFromFile(const char16_t* name) override;
    kztStatus SetCoordinateSystem(CoordinateSystem cs) override;
    CoordinateSystem QueryCoordinateSystem() override;
    // Slot 12: CreateImpl without making the default objects first.
    virtual kztStatus CreateImpl2(const ImplDesc* desc, uint32_t iuid, uint32_t cuid, void** instance);

    // KZTSessionService
    kztStatus QueryImplEntry(const ImplDesc* templat, int32_t index, const DLLExportTable** entry,
                             void*** slot) override;
    // Lists every entry of a chain in the caller's memory, without a module record.
    kztStatus LoadImplFromTable(const DLLExportTable* table) override;
    // Removes the list records of a chain's entries: 0 when any was removed, else -3.
    kztStatus UnloadImplFromTable(const DLLExportTable* table) override;
    void Reserved5() override {}
    void Reserved6() override {}
    void Reserved7() override {}
    void Reserved8() override {}

    // KZTDataAccessNotification
    kztStatus NotifyDataAccess(int32_t kind) override;
    uint32_t QueryNotificationMask() override { return 0xFFFFFFFFu; }
    uint32_t QueryNameId(const char16_t* name) override;

    // SDKPaths
    const char16_t* QueryLibraryFolder() override { return m_libraryFolder.data(); }
    const char16_t* QueryDataFolder() override { return m_dataFolder.data(); }
    const char16_t* QueryUserFolder() override { return m_userFolder.data(); }

    // The index-th match of the template (the search QueryImpl and QueryImplEntry share), loading
    // the module of a registry description on first use.
    kztStatus QueryImplCUID(const ImplDesc* templat, int32_t index, const DLLExportTable** entry, uint32_t cuid,
                            void*** slot);
    // Loads the module of `service`'s program folder: "<folder>/../x64/<file>".
    kztStatus LoadImplFromServiceFolder(const char16_t* service, const char16_t* file);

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

    // Tests only: the version QueryVersion reports (the camera modules branch on its major).
    void SetVersionForTesting(ImplVersion version) { m_version = version; }

    // The session's two built-in chains.
    static const DLLExportTable* BuiltInChain(int chain);

private:
    // The default allocator, made on first need; null (and logged) when there is none.
    KZTAllocator* DefaultAllocator();
    using Folder = std::array<char16_t, kFolderSize>;

    void UnloadAllModules();
    // Whether the list holds an implementation with this iuid, algorithm and first interface.
    bool HoldsImplementation(uint32_t iuid, uint32_t algorithm, uint32_t cuid0);
    void ReadDispatchTable();
    void ScanInstallerSources();
    void ScanOwnFolder();
    void AttachCameraNames();
    void PrepareNotification();
    // Gives a registry-described record the creation function of its module's matching entry.
    void ResolveEntry(ImplList& record);
    // The message with the counters taken (and cleared) now.
    std::vector<uint8_t> TakeMessage();
    void OpenMailslot();
    std::u16string UserName() const;
    void CloseMailslot();

    const int32_t m_flags;
    ImplVersion m_version{8, 0};
    std::atomic<CoordinateSystem> m_coordinateSystem{0x101};
    Folder m_libraryFolder{};
    Folder m_dataFolder{};
    Folder m_userFolder{};
    const Origin m_origin;

    KZTBase* m_defaultScheduler = nullptr;  // GUARDED_BY(m_implLock): its 'SCH2' face, one hold
    KZTBase* m_defaultAllocator = nullptr;  // GUARDED_BY(m_implLock): its allocator face, one hold
    std::map<const void*, ImplDesc> m_instances;  // GUARDED_BY(m_implLock)

    // The data-access message: header, user name, program path and counters.
    static constexpr size_t kRecordSize = 4192;
    std::recursive_mutex m_notifyLock;
    alignas(8) uint8_t m_record[kRecordSize] = {};  // header and texts fixed at start-up
    uint16_t* m_counters = nullptr;                 // sixteen counters inside m_record, atomic
    uint32_t m_messageSize = 0;
    int64_t m_halfSecond = 0;                // in performance-counter ticks
    std::atomic<int64_t> m_lastSend{0};      // counter reading of the last send
    HANDLE m_mailslot = nullptr;             // GUARDED_BY(m_notifyLock)
    std::map<std::u16string, uint32_t> m_nameIds;  // GUARDED_BY(m_notifyLock)

    std::recursive_mutex m_implLock;
    std::list<ImplList> m_impls;  // GUARDED_BY(m_implLock), in order of preference
    std::recursive_mutex m_moduleLock;
    std::list<Module> m_modules;  // GUARDED_BY(m_moduleLock), newest first
};
