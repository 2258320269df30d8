// The calibration slot on the flash: the packed calibration record in its first half, the module
// information in its second; slot 0 the working copy, slot 7 the recovery copy.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "calib/CalibRectParametersIO.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "hxdevice/HXDevice.h"
#include "hxdevice/RectificationSetup.h"

namespace {

constexpr uint32_t kSlotPages = 16;
constexpr size_t kCheckedBytes = 4092;  // the erase counter is the file system's

bool holdsCalibration(const uint8_t* slot) {
    CalibRectParameters record;
    return loadCalibRectParametersMem(record, slot, HXDevice::kHalfBytes);
}

}  // namespace

bool HXDevice::readSlot(int slot, uint8_t* buffer) {
    if (!fileSystem || !flash) return false;
    return flash->readPages(fileSystem->slotAddress(slot), buffer, kSlotPages);
}

// Rewrites one calibration slot so that a failure half-way never leaves the camera without a
// readable calibration: when the working copy is rewritten and the recovery copy does not decode,
// the working copy's current record is put into the recovery slot's calibration half first (its
// module information stays). A write of the recovery copy touches slot 7 only. The write is read
// back before it counts as done.
bool HXDevice::writeSlotKeepingCopy(int slot, uint8_t* buffer) {
    const int other = kRecoverySlot;
    uint8_t otherSlot[kSlotBytes];
    if (slot == kCalibrationSlot && readSlot(other, otherSlot) && !holdsCalibration(otherSlot)) {
        uint8_t current[kSlotBytes];
        if (readSlot(slot, current) && holdsCalibration(current)) {
            std::memcpy(otherSlot, current, kHalfBytes);
            if (!fileSystem->writeWholeSlot(other, otherSlot)) return false;
        }
    }
    if (!fileSystem->writeWholeSlot(slot, buffer)) return false;
    uint8_t check[kSlotBytes];
    return readSlot(slot, check) && std::memcmp(check, buffer, kCheckedBytes) == 0;
}

bool HXDevice::readCameraModuleInfo(void* buffer, int length, bool recovery) {
    uint8_t slot[kSlotBytes];
    if (!readSlot(recovery ? kRecoverySlot : kCalibrationSlot, slot)) return false;
    if (length > 0) std::memcpy(buffer, slot + kHalfBytes, std::min(length, kHalfBytes));
    return true;
}

bool HXDevice::writeCameraModuleInfo(const void* buffer, int length, bool recovery) {
    const int index = recovery ? kRecoverySlot : kCalibrationSlot;
    uint8_t slot[kSlotBytes];
    if (!readSlot(index, slot)) return false;
    if (length > 0) std::memcpy(slot + kHalfBytes, buffer, std::min(length, kHalfBytes));
    return writeSlotKeepingCopy(index, slot);
}

bool HXDevice::readCalibRectParameters(CalibRectParameters& record, bool recovery) {
    uint8_t slot[kSlotBytes];
    if (!readSlot(recovery ? kRecoverySlot : kCalibrationSlot, slot)) return false;
    return loadCalibRectParametersMem(record, slot, kHalfBytes);
}

bool HXDevice::writeCalibRectParamters(const CalibRectParameters& record, bool recovery) {
    const int index = recovery ? kRecoverySlot : kCalibrationSlot;
    uint8_t slot[kSlotBytes];
    if (!readSlot(index, slot)) return false;
    std::memset(slot, 0xFF, kHalfBytes);
    int written = 0;
    if (!saveCalibRectParametersMem(record, slot, written) || written == 0) {
        throw std::runtime_error("saveCalibRectParametersMem failed in HXDevice::writeCalibRectParamters");
    }
    if (!writeSlotKeepingCopy(index, slot)) return false;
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
