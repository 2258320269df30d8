// The cached camera-head block and its write-back to the camera's working calibration slot.

#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"

void HX7Impl::checkHeadField(std::size_t offset, std::size_t size, const void* value) {
    if (value == nullptr) {
        throw HXError(HX_INVALID_ARG, "Null pointer argument");
    }
    if (offset > sizeof(HXCameraHeadContents) || size > sizeof(HXCameraHeadContents) - offset) {
        throw HXError(HX_INVALID_ARG, "Camera head field outside the block");
    }
}

void HX7Impl::requireCameraInfo() const {
    if (!state.cameraInfoValid) throw HXError(HX_HARDWARE_ERROR, "The camera holds no readable module information");
}

void HX7Impl::writeCameraHead(const HXCameraHeadContents& block) {
    // Without a device there is no camera to write to: the same failure as a refused write.
    if (!device || !device->writeCameraModuleInfo(&block, static_cast<int>(sizeof block), false)) {
        throw HXError(HX_HARDWARE_ERROR, "Unable to write to camera head contents");
    }
}
