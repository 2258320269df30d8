// The calibration slot on the flash: the packed calibration record in its first half, the module
// information in its second; slot 0 the working copy, slot 7 the recovery copy.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "calib/CalibRectParametersIO.h"
#include "calib/CalibRectValidation.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "hxdevice/HXDevice.h"
#include "hxapi/HXCameraHeadContents.h"
#include "hxdevice/RectificationSetup.h"

namespace {

constexpr uint32_t kSlotPages = 16;
constexpr size_t kCheckedBytes = 4092;  // the erase counter is the file system's
constexpr uint32_t kBlankWord = 0xFFFFFFFF;

uint32_t wordAt(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// 2: decodes and is plausible, 1: decodes, 0: does not decode.
int calibrationScore(const uint8_t* slot, CalibRectParameters& record) {
    if (!HXDevice::slotComplete(slot) || !loadCalibRectParametersMem(record, slot, HXDevice::kHalfBytes))
        return 0;
    return validateCalibRectParameters(record) ? 2 : 1;
}

}  // namespace

bool HXDevice::slotComplete(const uint8_t* slot) { return wordAt(slot + kCheckedBytes) != kBlankWord; }

// Erased or zeroed words where the serial number or the head version belong mean no module
// information: a zeroed copy is no camera's.
bool HXDevice::infoDecodes(const uint8_t* slot) {
    const uint8_t* info = slot + kHalfBytes;
    const uint32_t serial = wordAt(info + offsetof(HXCameraHeadContents, serialNumber));
    const uint32_t version = wordAt(info + offsetof(HXCameraHeadContents, headVersion));
    return slotComplete(slot) && serial != kBlankWord && serial != 0 && version != kBlankWord && version != 0;
}

bool HXDevice::readSlot(int slot, uint8_t* buffer) {
    if (!fileSystem || !flash) return false;
    return flash->readPages(fileSystem->slotAddress(slot), buffer, kSlotPages);
}

bool HXDevice::readWorkingSlot(WorkingSlot& working) {
    if (!readSlot(kCalibrationSlot, working.bytes)) return false;
    const int calibration = calibrationScore(working.bytes, working.calibration);
    working.infoDecodes = infoDecodes(working.bytes);
    working.calibrationDecodes = calibration > 0;
    working.calibrationFromRecovery = working.infoFromRecovery = false;
    if (calibration == 2 && working.infoDecodes) return true;
    // An unreadable recovery copy is one that does not decode.
    uint8_t copy[kSlotBytes];
    if (!readSlot(kRecoverySlot, copy)) return true;
    CalibRectParameters record;
    const int copyCalibration = calibrationScore(copy, record);
    if (copyCalibration > calibration) {
        std::memcpy(working.bytes, copy, kHalfBytes);
        working.calibration = record;
        working.calibrationDecodes = working.calibrationFromRecovery = true;
    }
    if (!working.infoDecodes && infoDecodes(copy)) {
        std::memcpy(working.bytes + kHalfBytes, copy + kHalfBytes, kHalfBytes);
        working.infoDecodes = working.infoFromRecovery = true;
    }
    return true;
}

// Writes one slot and reads it back before the write counts as done.
bool HXDevice::writeSlotChecked(int slot, uint8_t* buffer) {
    if (!fileSystem->writeWholeSlot(slot, buffer)) return false;
    uint8_t check[kSlotBytes];
    return readSlot(slot, check) && std::memcmp(check, buffer, kCheckedBytes) == 0;
}

// Rewrites slot 0 so that a write cut short at any page never leaves the camera without a
// decodable copy: before slot 0 is erased, the recovery copy receives what slot 0 holds (its
// working view), when it holds anything and the two differ.
bool HXDevice::writeWorkingSlot(const WorkingSlot& working, uint8_t* buffer) {
    if (working.calibrationDecodes || working.infoDecodes) {
        uint8_t copy[kSlotBytes];
        if (!readSlot(kRecoverySlot, copy)) return false;
        if (std::memcmp(copy, working.bytes, kCheckedBytes) != 0) {
            std::memcpy(copy, working.bytes, kSlotBytes);
            if (!writeSlotChecked(kRecoverySlot, copy)) return false;
        }
    }
    return writeSlotChecked(kCalibrationSlot, buffer);
}

bool HXDevice::readCameraModuleInfo(void* buffer, int length, bool recovery) {
    uint8_t slot[kSlotBytes];
    if (!readSlot(recovery ? kRecoverySlot : kCalibrationSlot, slot)) return false;
    if (length > 0) std::memcpy(buffer, slot + kHalfBytes, std::min(length, kHalfBytes));
    return true;
}

bool HXDevice::writeCameraModuleInfo(const void* buffer, int length, bool recovery) {
    WorkingSlot working;
    uint8_t slot[kSlotBytes];
    if (recovery) {
        if (!readSlot(kRecoverySlot, slot)) return false;
    } else {
        if (!readWorkingSlot(working)) return false;
        std::memcpy(slot, working.bytes, kSlotBytes);
    }
    if (length > 0) std::memcpy(slot + kHalfBytes, buffer, std::min(length, kHalfBytes));
    return recovery ? writeSlotChecked(kRecoverySlot, slot) : writeWorkingSlot(working, slot);
}

bool HXDevice::readCalibRectParameters(CalibRectParameters& record, bool recovery) {
    uint8_t slot[kSlotBytes];
    if (!readSlot(recovery ? kRecoverySlot : kCalibrationSlot, slot)) return false;
    return loadCalibRectParametersMem(record, slot, kHalfBytes);
}

bool HXDevice::writeCalibRectParamters(const CalibRectParameters& record, bool recovery) {
    WorkingSlot working;
    uint8_t slot[kSlotBytes];
    if (recovery) {
        if (!readSlot(kRecoverySlot, slot)) return false;
    } else {
        if (!readWorkingSlot(working)) return false;
        std::memcpy(slot, working.bytes, kSlotBytes);
    }
    std::memset(slot, 0xFF, kHalfBytes);
    int written = 0;
    if (!saveCalibRectParametersMem(record, slot, written) || written == 0) {
        throw std::runtime_error("saveCalibRectParametersMem failed in HXDevice::writeCalibRectParamters");
    }
    if (!(recovery ? writeSlotChecked(kRecoverySlot, slot) : writeWorkingSlot(working, slot))) return false;
    // The set-up follows the working copy only; its failure leaves the previous set-up in place.
    if (!recovery) storeRectificationSetup(record);
    return true;
}

bool HXDevice::storeRectificationSetup(const CalibRectParameters& record) {
    try {
        RectificationSetup setup(fileSystem, this);
        return fileSystem && setup.storeFullModes(record);
    } catch (...) {
        return false;
    }
}

bool HXDevice::applyCalibRectParametersImmediate(const CalibRectParameters& record) {
    try {
        RectificationSetup setup(fileSystem, this);
        setup.applyFullModes(record);
        return true;
    } catch (...) {
        return false;
    }
}
