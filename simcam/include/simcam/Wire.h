#pragma once
// What passes between a host and the camera module: extension-unit controls, command blocks,
// reply words, flash geometry and layout, and the answers the module gives to malformed requests.

#include <cstdint>

#include "platform/hresult.h"
#include "platform/types.h"

namespace simcam {

// Property set of the module's extension unit; its controls live on topology node 1 of the
// left/right capture source.
inline constexpr GUID kExtensionUnitSet = {
    0x18682D34, 0xDD2C, 0x4073, {0xAD, 0x23, 0x72, 0x14, 0x73, 0x9A, 0x07, 0x4C}};
constexpr ULONG kExtensionUnitNode = 1;

// Extension-unit controls (selector = property id).
enum Control : uint32_t {
    kCommandChannel = 1,          // 256-byte command blocks, replies and flash pages
    kStreamIntent = 3,            // 1 byte: stream bits 1 depth, 2 left/right, 4 Third
    kDepthUnits = 4,              // u32
    kDepthRange = 5,              // u16 minimum, u16 maximum
    kDisparityOutput = 6,         // u32 enabled, double multiplier (12 bytes)
    kLRRectification = 7,         // 1 byte
    kEmitter = 8,                 // 1 byte, see Camera.h
    kTemperatures = 9,            // 4 signed bytes; a write resets the extremes
    kDepthControl = 10,           // ten u32
    kLastError = 12,              // 1 byte, read only
    kThirdEmbeddedCounts = 13,    // 1 byte
    kLRExposure = 14,             // {u32 fps,} u32 tenths of a millisecond
    kLRAutoExposureParams = 15,   // five floats, four u16 (28 bytes)
    kReset = 16,                  // 1 byte: the module restarts
    kLRGain = 17,                 // {u32 fps,} u32 hundredths
    kLRAutoExposure = 18,         // 1 byte
    kDisparityShift = 19,         // u32, 0 to 512
    kStatus = 20,                 // u32, read only
    kLRExposureDiscovery = 21,    // u32 fps, min, max, default, step (20 bytes)
    kLRGainDiscovery = 22,        // same layout in hundredths
    kCameraClock = 23,            // 8 bytes: u32 reserved 0, u32 270 MHz counter; read only
    kRectificationParams = 24,    // 144 bytes
    kDisparityRealTime = 25,      // 1 byte
};

// Last-error codes of control 12 (0: the last write was taken).
enum LastError : uint8_t {
    kErrorNone = 0,
    kErrorStreaming = 1,     // refused while streaming
    kErrorOutOfRange = 5,
    kErrorAutoExposureOn = 6,
};

// Status word (control 20) bits.
constexpr uint32_t kStatusBusyMask = 0x7;           // the running streams, 1 depth, 2 left/right, 4 Third
constexpr uint32_t kStatusRecoveryBooted = 1u << 19;  // booted to recovery firmware (with bit 18 clear)
constexpr uint32_t kStatusBit18 = 1u << 18;             // read with bit 19: 19 alone means booted to recovery
constexpr uint32_t kStatusSafeFirmware = 1u << 21;

// Camera clock of control 23 and of the frame time words.
constexpr uint64_t kCameraClockHz = 270'000'000;

// Command blocks and replies: 256 bytes of little-endian u32 words.
constexpr uint32_t kBlockSize = 256;
enum Command : uint32_t {
    kCmdRegisterRead = 17,
    kCmdRegisterWrite = 18,
    kCmdFlashWrite = 25,
    kCmdFlashRead = 26,
    kCmdFlashErase = 27,
    kCmdFlashBracket = 28,
    kCmdRestart = 29,
    kCmdVersion = 33,
    kCmdCompanionSet = 65,
    kCmdCompanionGet = 66,
};
constexpr uint32_t kSubCodeOrdinary = 16;
constexpr uint32_t kEraseSector4K = 32;
// Register device words: the module's own registers, or target << 16 | 17 for an imager.
constexpr uint32_t kDeviceCamera = 16;
constexpr uint32_t imagerDeviceWord(uint32_t target) { return target << 16 | 17; }
constexpr uint32_t kTargetLeft = 5, kTargetRight = 4, kTargetThird8 = 17, kTargetThird16 = 33, kTargetThird32 = 49;

// Reply words: 0 status, 1 and 2 the request's words 1 and 2, 3 acknowledgement, 4 value,
// bytes 20-35 the version text of command 33.
constexpr uint32_t kReplyDone = 16;
constexpr uint32_t kReplyFailed = 23;
constexpr uint32_t kReplyAck = 16;   // word 3 when the addressed register or imager answered
constexpr uint32_t kReplyNack = 0;   // word 3 when an imager did not answer

// Restart by command 29: the block's words are 29, 16, 1, kRestartKey1, kRestartKey2 (the third
// word 1 in place of a sequence number); any other block 29 is ignored, so that a stray block
// never restarts the module.
constexpr uint32_t kRestartWord2 = 1;
constexpr uint32_t kRestartKey1 = 0x52535452;  // "RTSR"
constexpr uint32_t kRestartKey2 = 0x0000B007;

// Flash geometry and layout.
constexpr uint32_t kFlashSize = 0x100000;
constexpr uint32_t kPageSize = 256;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kMainPartition = 0x00000;
constexpr uint32_t kRecoveryPartition = 0x50000;
constexpr uint32_t kPartitionSize = 0x50000;
constexpr uint32_t kDirectorySector = 0xA0000;
constexpr uint32_t kCalibrationSlot = 0xA1000;     // file slot 0
constexpr uint32_t kRoutineTableSlot = 0xA2000;    // file slot 1, records of 768 bytes
constexpr uint32_t kRectSetupSlot = 0xA3000;       // file slot 2, records of 1024 bytes
constexpr uint32_t kSlot3 = 0xA4000;
constexpr uint32_t kSlot4 = 0xA5000;
constexpr uint32_t kRecoveryCalibrationSlot = 0xA6000;  // file slot 7
constexpr uint32_t kSignatureSector = 0xA7000;     // file slot 8
constexpr uint32_t kPublicKeySector = 0xA8000;     // file slot 9
constexpr uint32_t kCompanionStatusSector = 0xA9000;  // file slot 10; first byte 0 = companion image good
constexpr uint32_t kRoutineStore = 0xC0000;        // 64 sectors of 16 pages
constexpr uint32_t kControlPageOffset = 0xF00;     // last page of a file-system sector
constexpr uint32_t kRecordMaskOffset = 0xFF8;
constexpr uint32_t kEraseCounterOffset = 0xFFC;
constexpr uint32_t kModuleInfoOffset = 2048;       // camera-head block within a calibration slot

// Partition manifest (little-endian, at offset 0 of a boot partition).
constexpr uint32_t kManifestSize = 104;
constexpr uint32_t kManifestFormat = 4;
constexpr uint32_t kImageKindMain = 3;
constexpr uint32_t kImageKindRecovery = 1;
constexpr uint32_t kImage64Base = 0x3FFF0000;
constexpr uint32_t kImage256Base = 0x40000000;
// The firmware in a partition names its version: its 64 KB image's data begin with this tag and the
// 16-byte version text, which the module reports (command 33) while it runs that firmware.
inline constexpr char kFirmwareVersionTag[8] = {'H', 'X', 'F', 'W', 'V', 'E', 'R', '='};
constexpr uint32_t kFirmwareVersionBytes = 8 + 16;
// Bytes 4-19 of a manifest the boot code accepts.
inline constexpr uint8_t kValidPartitionMarker[16] = {0x5A, 0xC3, 0x71, 0x0E, 0x9B, 0x42, 0x4D, 0x1F,
                                                      0xA6, 0x3E, 0x88, 0x05, 0xD2, 0x17, 0x6C, 0xB9};

// Answers of the extension unit to requests it cannot take.
constexpr HRESULT kHrBadLength = E_INVALIDARG;                   // wrong byte count, bad flags or node
constexpr HRESULT kHrUnknownControl = MakeHResult(0x80070490u);  // no such control on this firmware
constexpr HRESULT kHrUnknownSet = MakeHResult(0x80070492u);      // not the extension unit's set
constexpr HRESULT kHrReadOnly = E_INVALIDARG;                    // set request on a read-only control
// Every call on a module that has left the bus (unplugged, restarting, or an object from before
// a restart): the device is no longer connected.
constexpr HRESULT kHrGone = HRESULT_FROM_WIN32(1167);

}  // namespace simcam
