#pragma once
// The session's interfaces and the fixed-layout records modules export. The records cross module
// and installer boundaries as raw little-endian memory and are copied whole, so their layout is
// fixed to the byte; texts are UTF-16.

#include <cstddef>
#include <cstdint>

#include "kzt/KZTDefs.h"

class KZTSchedulerService;
class KZTAccelerator;

class KZTSession : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTSession;

    struct ImplVersion {
        int16_t major;
        int16_t minor;
    };

    // One implementation a module offers.
    struct ImplDesc {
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

protected:
    ~KZTSession() = default;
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

protected:
    ~KZTSessionService() = default;
};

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
