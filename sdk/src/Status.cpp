// Status and interface names for log lines; constant texts, no mutable state.
#include "kzt/KZTDefs.h"

// Maps a status code to a fixed text through a switch. The texts are string literals, so they live
// as long as the program, need no freeing and may be shared between threads. Because the case
// labels have to differ, the compiler rejects two status constants with the same value.
// KZTInterfaceName below works the same way for interface identifiers.
const char* KZTStatusName(kztStatus status) {
    switch (status) {
    case KZT_STATUS_NO_ERROR: return "KZT_STATUS_NO_ERROR";
    case KZT_STATUS_TIME_GAP: return "KZT_STATUS_TIME_GAP (Warning - time gap in time stamps)";
    case KZT_STATUS_PARAM_INPLACE: return "KZT_STATUS_PARAM_INPLACE (Warning - the same parameters already defined)";
    case KZT_STATUS_DATA_NOT_CHANGED: return "KZT_STATUS_DATA_NOT_CHANGED (Warning - Data not changed)";
    // Some texts carry a meaning in brackets and some are only the constant's name, so code that
    // compares them with a bare name will not match all of them.
    case KZT_STATUS_PROCESS_FAILED: return "KZT_STATUS_PROCESS_FAILED (Warning - Module failure during processing)";
    case KZT_STATUS_FEATURE_UNSUPPORTED: return "KZT_STATUS_FEATURE_UNSUPPORTED (Unsupported feature)";
    case KZT_STATUS_PARAM_UNSUPPORTED: return "KZT_STATUS_PARAM_UNSUPPORTED (Unsupported parameter)";
    case KZT_STATUS_ITEM_UNAVAILABLE: return "KZT_STATUS_ITEM_UNAVAILABLE (Item not found/not available)";
    case KZT_STATUS_HANDLE_INVALID:
        return "KZT_STATUS_HANDLE_INVALID (Invalid session, algorithm instance, or pointer)";
    case KZT_STATUS_ALLOC_FAILED: return "KZT_STATUS_ALLOC_FAILED (Memory allocation failure)";
    case KZT_STATUS_DEVICE_FAILED: return "KZT_STATUS_DEVICE_FAILED (device failed due to malfunctioning)";
    case KZT_STATUS_DEVICE_LOST: return "KZT_STATUS_DEVICE_LOST (device failed due to unplug or unavailability)";
    case KZT_STATUS_DEVICE_BUSY: return "KZT_STATUS_DEVICE_BUSY (device busy)";
    case KZT_STATUS_EXEC_ABORTED:
        return "KZT_STATUS_EXEC_ABORTED (Execution aborted due to errors in upstream components)";
    case KZT_STATUS_EXEC_INPROGRESS: return "KZT_STATUS_EXEC_INPROGRESS (Asynchronous operation is in execution)";
    case KZT_STATUS_EXEC_TIMEOUT: return "KZT_STATUS_EXEC_TIMEOUT (Operation time out)";
    case KZT_STATUS_FILE_WRITE_FAILED: return "KZT_STATUS_FILE_WRITE_FAILED (Failure in open file in WRITE mode)";
    case KZT_STATUS_FILE_READ_FAILED: return "KZT_STATUS_FILE_READ_FAILED (Failure in open file in READ mode)";
    case KZT_STATUS_FILE_CLOSE_FAILED: return "KZT_STATUS_FILE_CLOSE_FAILED (Failure in close a file handle)";
    case KZT_STATUS_DATA_UNAVAILABLE:
        return "KZT_STATUS_DATA_UNAVAILABLE (Data not available for MW model or processing)";
    case KZT_STATUS_DATA_NOT_INITIALIZED: return "KZT_STATUS_DATA_NOT_INITIALIZED (Data failed to initialize)";
    case KZT_STATUS_INIT_FAILED: return "KZT_STATUS_INIT_FAILED (Module failure during initialization)";
    case KZT_STATUS_STREAM_CONFIG_CHANGED: return "KZT_STATUS_STREAM_CONFIG_CHANGED";
    case KZT_STATUS_POWER_UID_ALREADY_REGISTER: return "KZT_STATUS_POWER_UID_ALREADY_REGISTER";
    case KZT_STATUS_POWER_UID_NOT_REGISTERED: return "KZT_STATUS_POWER_UID_NOT_REGISTERED";
    case KZT_STATUS_POWER_ILLEGAL_STATE: return "KZT_STATUS_POWER_ILLEGAL_STATE";
    case KZT_STATUS_POWER_PROVIDER_NOT_EXISTS: return "KZT_STATUS_POWER_PROVIDER_NOT_EXISTS";
    case KZT_STATUS_CAPTURE_CONFIG_ALREADY_SET:
        return "KZT_STATUS_CAPTURE_CONFIG_ALREADY_SET (parameter cannot be changed since configuration for capturing "
               "has been already set)";
    // Catches every code without a case, including a newly added one until it gets its line above.
    // The result is never null, so it can go straight into a %s format.
    default: return "Unknown kztStatus code";
    }
}

// Gives the name of an interface identifier for messages. Only the interfaces listed here are
// known; others the SDK uses, such as KZTAllocator or KZTAudioConversion, get the default text.
// The text alone therefore does not tell which unlisted interface was asked for, and a message
// that needs it should print the number too.
const char* KZTInterfaceName(uint32_t cuid) {
    switch (cuid) {
    case kztCuid::KZTBase: return "KZTBase";
    case kztCuid::KZTSession: return "KZTSession";
    case kztCuid::KZTImage: return "KZTImage";
    case kztCuid::KZTSchedulerService: return "KZTSchedulerService";
    case kztCuid::KZTSessionService: return "KZTSessionService";
    case kztCuid::KZTAudio: return "KZTAudio";
    case kztCuid::KZTSyncPoint: return "KZTSyncPoint";
    case kztCuid::KZTCapture: return "KZTCapture";
    // As with the statuses, an unlisted value gives a printable text and not null.
    default: return "CUID_Unknown";
    }
}
