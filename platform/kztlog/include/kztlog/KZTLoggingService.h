#pragma once
// The SDK logging interface and the export table through which a logging library hands it out.
// The interface is called across module boundaries, so its slot order is fixed:
//   0 QueryInstance, 1 Release, 2 SetName, 3 Configure, 4 IsConfigured, 5 SetLevel, 6 IsLevelEnabled,
//   7 GetLevel, 8 Log, 9 LogWide, 10 Reserved1, 11 Reserved2, 12 destructor.
// Every text is zero-terminated; wide texts are UTF-16.

#include <cstddef>
#include <cstdint>

#include "kztlog/KZTBase.h"
#include "platform/types.h"

class KZTSession;
class KZTSchedulerService;

// Interface ids answered by QueryInstance.
constexpr uint32_t KZT_IID_BASE = 0;
constexpr uint32_t KZT_IID_LOGGING_SERVICE = 0x3870DB28;
constexpr uint32_t KZT_IID_LOGGING_SERVICE_EX = 0x3870DB29;

// Statuses.
constexpr int32_t KZT_STATUS_OK = 0;
constexpr int32_t KZT_STATUS_UNSUPPORTED = -2;
constexpr int32_t KZT_STATUS_FAILED = -3;

// Kind of configuration passed to Configure: a properties file.
constexpr int32_t KZT_CONFIGURATION_PROPERTIES = 2;

class KZTLoggingService : public KZTBase {
public:
    virtual int32_t SetName(const WCHAR* name) = 0;
    // watchDelay: milliseconds between checks of the file for changes, 0 for none.
    virtual int32_t Configure(int32_t kind, const WCHAR* path, int32_t watchDelay) = 0;
    virtual bool IsConfigured() = 0;
    virtual int32_t SetLevel(int32_t level) = 0;
    virtual bool IsLevelEnabled(int32_t level) = 0;
    virtual int32_t GetLevel() = 0;
    virtual void Log(int32_t level, const char* message, const char* file, int32_t line, const char* function) = 0;
    virtual void LogWide(int32_t level, const WCHAR* message, const char* file, int32_t line,
                         const char* function) = 0;
    virtual void Reserved1(int32_t, int32_t) = 0;
    virtual void Reserved2(int32_t, int32_t) = 0;
    virtual ~KZTLoggingService() = default;
};

// The export table: the library's first entry, exported as "KZTDLLExportTable" and as
// "KZTDLLExportTable_1" standing for ordinal 1.
struct KZTDLLExportEntry;
using KZTCreateFunction = int32_t (*)(KZTSession* session, KZTSchedulerService* scheduler, void* accelerator,
                                      const KZTDLLExportEntry* entry, uint32_t iid, KZTBase** object);

struct KZTDLLExportEntry {
    const KZTDLLExportEntry* next;  // further entries; null ends the chain
    KZTCreateFunction create;
    uint32_t tag;
    uint32_t reserved;
};

constexpr uint32_t KZT_EXPORT_TABLE_TAG = 0x02454C44;
static_assert(offsetof(KZTDLLExportEntry, create) == 8 && offsetof(KZTDLLExportEntry, tag) == 16);
