#pragma once
// The SDK's object model: interface ids, statuses and their texts, and the add-reference face.
// Interfaces are called across module boundaries through their tables of functions, so every slot
// order here is fixed.

#include <cstdint>

#include "kztlog/KZTBase.h"

#define KZT_EXPORT __attribute__((visibility("default")))

// A signed 32-bit status: 0 success, positive a warning (the work was done), negative an error.
using kztStatus = int32_t;

inline constexpr kztStatus KZT_STATUS_NO_ERROR = 0;
inline constexpr kztStatus KZT_STATUS_TIME_GAP = 101;
inline constexpr kztStatus KZT_STATUS_PARAM_INPLACE = 102;
inline constexpr kztStatus KZT_STATUS_DATA_NOT_CHANGED = 103;
inline constexpr kztStatus KZT_STATUS_PROCESS_FAILED = 104;
inline constexpr kztStatus KZT_STATUS_FEATURE_UNSUPPORTED = -1;
inline constexpr kztStatus KZT_STATUS_PARAM_UNSUPPORTED = -2;
inline constexpr kztStatus KZT_STATUS_ITEM_UNAVAILABLE = -3;
inline constexpr kztStatus KZT_STATUS_HANDLE_INVALID = -101;
inline constexpr kztStatus KZT_STATUS_ALLOC_FAILED = -102;
inline constexpr kztStatus KZT_STATUS_DEVICE_FAILED = -201;
inline constexpr kztStatus KZT_STATUS_DEVICE_LOST = -202;
inline constexpr kztStatus KZT_STATUS_DEVICE_BUSY = -203;
inline constexpr kztStatus KZT_STATUS_EXEC_ABORTED = -301;
inline constexpr kztStatus KZT_STATUS_EXEC_INPROGRESS = -302;
inline constexpr kztStatus KZT_STATUS_EXEC_TIMEOUT = -303;
inline constexpr kztStatus KZT_STATUS_FILE_WRITE_FAILED = -401;
inline constexpr kztStatus KZT_STATUS_FILE_READ_FAILED = -402;
inline constexpr kztStatus KZT_STATUS_FILE_CLOSE_FAILED = -403;
inline constexpr kztStatus KZT_STATUS_DATA_UNAVAILABLE = -501;
inline constexpr kztStatus KZT_STATUS_DATA_NOT_INITIALIZED = -502;
inline constexpr kztStatus KZT_STATUS_INIT_FAILED = -503;
inline constexpr kztStatus KZT_STATUS_STREAM_CONFIG_CHANGED = -601;
inline constexpr kztStatus KZT_STATUS_POWER_UID_ALREADY_REGISTER = -701;
inline constexpr kztStatus KZT_STATUS_POWER_UID_NOT_REGISTERED = -702;
inline constexpr kztStatus KZT_STATUS_POWER_ILLEGAL_STATE = -703;
inline constexpr kztStatus KZT_STATUS_POWER_PROVIDER_NOT_EXISTS = -704;
inline constexpr kztStatus KZT_STATUS_CAPTURE_CONFIG_ALREADY_SET = -801;

// The constant text of a status, "Unknown kztStatus code" for a value outside the list; never null.
KZT_EXPORT const char* KZTStatusName(kztStatus status);

// A four-character interface id, stored with the first character in the lowest byte:
// KZTFourCC("SES ") == 0x20534553.
constexpr uint32_t KZTFourCC(const char (&id)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(id[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(id[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(id[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(id[3])) << 24;
}

// The interface ids of the SDK core.
namespace kztCuid {
inline constexpr uint32_t KZTBase = 0;
inline constexpr uint32_t KZTSession = KZTFourCC("SES ");
inline constexpr uint32_t KZTSessionService = KZTFourCC("SES2");
inline constexpr uint32_t KZTMetadata = 0x62398423;
inline constexpr uint32_t KZTMetadataInternal = 0x85F36A2D;
inline constexpr uint32_t KZTDataAccessNotification = 0x852193AF;
inline constexpr uint32_t SDKPaths = 0x74FA49D1;
inline constexpr uint32_t KZTAddRef = KZTFourCC("BASS");
inline constexpr uint32_t KZTSchedulerService = KZTFourCC("SCH2");
inline constexpr uint32_t KZTAllocator = 0x492D6A23;
inline constexpr uint32_t KZTImage = 0x24740F76;
inline constexpr uint32_t KZTAudio = 0x395A39C8;
inline constexpr uint32_t KZTSyncPoint = KZTFourCC("SHSP");
inline constexpr uint32_t KZTCapture = 0x83F72A50;
inline constexpr uint32_t KZTImagePool = 0x84F2A72D;
inline constexpr uint32_t KZTSerializableService = KZTFourCC("SLZS");
inline constexpr uint32_t KZTAudioConversion = 0x5758F698;
}  // namespace kztCuid

// The constant name of an interface id for log lines, "CUID_Unknown" for ids outside its table.
KZT_EXPORT const char* KZTInterfaceName(uint32_t cuid);

// The reference-count face of a counted object, reached with QueryInstance('BASS'). It is no
// KZTBase: its one slot is AddRef.
class KZTAddRef {
public:
    static constexpr uint32_t CUID = kztCuid::KZTAddRef;
    // Adds one hold; returns the new count.
    virtual int32_t AddRef() = 0;

protected:
    ~KZTAddRef() = default;
};
