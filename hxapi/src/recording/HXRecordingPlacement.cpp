// Images of a recording read in place: the buffers prepared for a camera state and the caller's
// planes they are placed in.
#include "recording/HXRecordingReader.h"

#include <cstring>

void HXRecordingReader::prepareImages(const HXCameraState& state) {
    const HXLRZResolutionMode& mode = state.lrzMode;
    // Everything is allocated before anything is replaced.
    const auto make = [](bool enabled, const HXImageShape& shape, HXImage& image, HXImage& spare) {
        if (!enabled || shape.getSizeInBytes() <= 0) {
            return;
        }
        image = HXImage::allocate(shape, 0);
        spare = HXImage::allocate(shape, 0);
        // Nothing of the heap reaches a caller before the first frame is read.
        std::memset(image.getData(), 0, static_cast<size_t>(shape.getSizeInBytes()));
    };
    HXImage images[4];
    HXImage spares[4];
    make(state.leftEnabled, state.rightEnabled ? mode.lrDevicePair : mode.lrDeviceSingle, images[0], spares[0]);
    make(state.rightEnabled, mode.lrDevicePair, images[1], spares[1]);
    make(state.zEnabled, mode.zDevice, images[2], spares[2]);
    make(state.thirdEnabled, state.thirdMode.thirdDevice, images[3], spares[3]);

    HXImage* const targets[] = {&leftImage, &rightImage, &zImage, &thirdImage};
    Stream* const streams[] = {&left_, &right_, &z_, &third_};
    for (int i = 0; i < 4; ++i) {
        *targets[i] = std::move(images[i]);
        streams[i]->spare = std::move(spares[i]);
        streams[i]->holding = false;
        streams[i]->inPlace = false;
    }
    lrzFrameNumber = 0;
    thirdFrameNumber = 0;
    lrzRead = false;
    thirdRead = false;
    placed_ = false;
}

void HXRecordingReader::placeImages(unsigned char* left, unsigned char* right, unsigned char* z,
                                    unsigned char* third) {
    unsigned char* const memory[] = {left, right, z, third};
    HXImage* const images[] = {&leftImage, &rightImage, &zImage, &thirdImage};
    Stream* const streams[] = {&left_, &right_, &z_, &third_};
    for (int i = 0; i < 4; ++i) {
        HXImage& image = *images[i];
        const int size = image.getShape().getSizeInBytes();
        if (memory[i] == nullptr || size <= 0) {
            continue;
        }
        // As a prepared image: nothing of the caller's memory shows before the first frame.
        std::memset(memory[i], 0, static_cast<size_t>(size));
        image = HXImage::fromForeignBuffer(image.getShape(), memory[i], 0);
        streams[i]->holding = false;
        streams[i]->inPlace = true;
    }
    placed_ = true;
}
