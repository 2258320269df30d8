#pragma once
// The session's interfaces and the fixed-layout records modules export. The records cross module
// and installer boundaries as raw little-endian memory and are copied whole, so their layout is
// fixed to the byte; texts are UTF-16.

#include <cstddef>
#include <cstdint>

#include "kzt/KZTDefs.h"

#include "kzt/KZTAudio.h"
#include "kzt/KZTImage.h"

class KZTSchedulerService;
class KZTAccelerator;

class KZTSession : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTSession;

    struct ImplVersion;
    struct ImplDesc;

    // Two parts: the front (bits 0 to 7) is always COORDINATE_SYSTEM_FRONT_DEFAULT; the rear (bits 8
    // to 15) is COORDINATE_SYSTEM_REAR_DEFAULT or COORDINATE_SYSTEM_REAR_OPENCV.
    using CoordinateSystem = uint32_t;
    static constexpr CoordinateSystem COORDINATE_SYSTEM_FRONT = 0xFF;
    static constexpr CoordinateSystem COORDINATE_SYSTEM_FRONT_DEFAULT = 1;
    static constexpr CoordinateSystem COORDINATE_SYSTEM_REAR = 0xFF00;
    static constexpr CoordinateSystem COORDINATE_SYSTEM_REAR_DEFAULT = 0x100;
    static constexpr CoordinateSystem COORDINATE_SYSTEM_REAR_OPENCV = 0x200;

    // Slots 2 to 11, in this order.
    virtual ImplVersion QueryVersion() = 0;
    // The index-th implementation (from 0) that matches the template (null: any but the session's
    // own), copied into `desc`.
    virtual kztStatus QueryImpl(const ImplDesc* templat, int32_t index, ImplDesc* desc) = 0;
    // Creates an instance of the first implementation that matches the description (null: any),
    // with `iuid` (when not 0) and offering interface `cuid` (0: any); the caller owns its one hold.
    virtual kztStatus CreateImpl(const ImplDesc* desc, uint32_t iuid, uint32_t cuid, void** instance) = 0;
    // The description of an instance this session created.
    virtual kztStatus QueryModuleDesc(void* instance, ImplDesc* desc) = 0;
    // New objects of the default allocator, with one hold for the caller; null when none is made.
    virtual KZTImage* CreateImage(KZTImage::ImageInfo* info, KZTImage::ImageData* data) = 0;
    virtual KZTAudio* CreateAudio(KZTAudio::AudioInfo* info, KZTAudio::AudioData* data) = 0;
    virtual kztStatus LoadImplFromFile(const char16_t* path) = 0;
    virtual kztStatus UnloadImplFromFile(const char16_t* name) = 0;
    virtual kztStatus SetCoordinateSystem(CoordinateSystem cs) = 0;
    virtual CoordinateSystem QueryCoordinateSystem() = 0;

protected:
    ~KZTSession() = default;
};

struct KZTSession::ImplVersion {
    int16_t major;
    int16_t minor;
};

// One implementation a module offers.
struct KZTSession::ImplDesc {
    uint32_t group;      // bit mask; 0x80000000 the session's own implementations
    uint32_t subgroup;   // bit mask within the group
    uint32_t algorithm;  // 0 when not used
    uint32_t iuid;       // implementation id, 0 when not set
    ImplVersion version;
    uint32_t attributes;  // copied, never read
    int32_t merit;        // preference, highest first
    uint32_t vendor;
    uint32_t cuids[4];  // interfaces offered; 0 marks an unused slot
    char16_t friendlyName[256];
    uint32_t reserved[12];
};

// Templates match any group or subgroup with these.
inline constexpr uint32_t IMPL_GROUP_ANY = 0;
inline constexpr uint32_t IMPL_SUBGROUP_ANY = 0;

class KZTSessionService : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTSessionService;

    struct DLLExportTable;

    // A module's creation function for a table entry: the creating session, its default scheduler
    // (null while the scheduler itself is made), an accelerator (always null), the entry whose
    // function is called, the interface asked for (or 0), and where the new object, with one hold
    // for the caller, is stored.
    using CreateInstanceFunc = kztStatus (*)(KZTSession* session, KZTSchedulerService* scheduler,
                                             KZTAccelerator* accelerator, const DLLExportTable* entry, uint32_t cuid,
                                             KZTBase** instance);

    // One entry of a module's chain. A chain is followed by `next` only and ends at a null `next` or
    // at the first entry whose `suid` is not SUID.
    struct DLLExportTable {
        static constexpr uint32_t SUID = 0x02454C44;
        const DLLExportTable* next;
        CreateInstanceFunc createInstance;
        uint32_t suid;
        KZTSession::ImplDesc desc;
        uint32_t padding;
    };

    // Slots 2 to 8, in this order. QueryImplEntry finds as QueryImpl does, without its group
    // rewrite, and hands out the listed entry and the address of the implementation's spare slot,
    // a pointer-sized cell the session never touches.
    virtual kztStatus QueryImplEntry(const KZTSession::ImplDesc* templat, int32_t index, const DLLExportTable** entry,
                                     void*** slot) = 0;
    virtual kztStatus LoadImplFromTable(const DLLExportTable* table) = 0;
    virtual kztStatus UnloadImplFromTable(const DLLExportTable* table) = 0;
    virtual void Reserved5() = 0;
    virtual void Reserved6() = 0;
    virtual void Reserved7() = 0;
    virtual void Reserved8() = 0;

protected:
    ~KZTSessionService() = default;
};

// Makes the session of an application: discovers the SDK modules and lists their implementations.
// The four numbers are the SDK version the application was built against, most significant first;
// bit 0 of `flags` selects developer mode; `reserved` is not used. The caller owns the session's
// one hold. KZTSession_Create is KZTSession_CreateExt with all numbers 0.
extern "C" KZT_EXPORT kztStatus KZTSession_CreateExt(uint32_t major, uint32_t minor, uint32_t build,
                                                     uint32_t revision, int32_t flags, uint32_t reserved,
                                                     KZTSession** session);
extern "C" KZT_EXPORT kztStatus KZTSession_Create(KZTSession** session);

// Module entry points, looked up by name: the first entry of the chain (a data export; the export
// standing for ordinal 1, "KZTDLLExportTable_1", when the named one is missing or not a table), and
// the optional functions without arguments called right after loading and right before unloading.
inline constexpr const char* KZT_EXPORT_TABLE_NAME = "KZTDLLExportTable";
inline constexpr const char* KZT_MODULE_INIT_NAME = "KZTModuleInit";
inline constexpr const char* KZT_MODULE_CLEANUP_NAME = "KZTModuleCleanup";

static_assert(sizeof(KZTSession::ImplVersion) == 4);
static_assert(sizeof(KZTSession::ImplDesc) == 608);
static_assert(offsetof(KZTSession::ImplDesc, group) == 0);
static_assert(offsetof(KZTSession::ImplDesc, subgroup) == 4);
static_assert(offsetof(KZTSession::ImplDesc, algorithm) == 8);
static_assert(offsetof(KZTSession::ImplDesc, iuid) == 12);
static_assert(offsetof(KZTSession::ImplDesc, version) == 16);
static_assert(offsetof(KZTSession::ImplDesc, version.minor) == 18);
static_assert(offsetof(KZTSession::ImplDesc, attributes) == 20);
static_assert(offsetof(KZTSession::ImplDesc, merit) == 24);
static_assert(offsetof(KZTSession::ImplDesc, vendor) == 28);
static_assert(offsetof(KZTSession::ImplDesc, cuids) == 32);
static_assert(offsetof(KZTSession::ImplDesc, friendlyName) == 48);
static_assert(offsetof(KZTSession::ImplDesc, reserved) == 560);
static_assert(sizeof(KZTSessionService::DLLExportTable) == 632);
static_assert(alignof(KZTSessionService::DLLExportTable) == 8);
static_assert(offsetof(KZTSessionService::DLLExportTable, next) == 0);
static_assert(offsetof(KZTSessionService::DLLExportTable, createInstance) == 8);
static_assert(offsetof(KZTSessionService::DLLExportTable, suid) == 16);
static_assert(offsetof(KZTSessionService::DLLExportTable, desc) == 20);
static_assert(offsetof(KZTSessionService::DLLExportTable, padding) == 628);
