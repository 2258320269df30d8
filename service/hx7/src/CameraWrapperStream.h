#pragma once
// The open video stream of one camera wrapper and the image of one grab.
//
// Threads: ImageCallback and IsFrameValid run on the wrapper's grab task under its stream mutex;
// the power state is read and written from the pin's threads; Close from the pin's threads.

#include <atomic>
#include <cstdint>
#include <vector>

#include "hx7/CameraWrapper.h"
#include "kiv/CameraSeams.h"

class HXAPI;
class HXThird;

namespace hx7 {

enum StreamIndex : int { kColorIndex = 0, kDepthIndex = 1, kLeftIndex = 2, kRightIndex = 3 };

// Depth 1, left 2, right 3; anything else is logged at ERROR and gives 0.
int StreamTypeToIndex(KZTCapture::StreamType type);

// The library's pixel format for a stream type as the SDK names it (0 when it has no name).
KZTImage::PixelFormat ToKztPixelFormat(int libraryFormat, uint32_t streamType);

// What the library reported for one plane of the last grab.
struct PlaneDescription {
    int64_t timeStamp = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    KZTImage::PixelFormat format = 0;
    uint32_t byteSize = 0;
};

class ImageWrapper final : public kiv::IImageWrapper {
public:
    explicit ImageWrapper(unsigned char* data) : m_data(data) {}
    void AddPlane(const PlaneDescription& plane, const unsigned char* address, uint32_t streamType);

    std::vector<kiv::ImageInfo> ImageInfos() const override { return m_infos; }
    std::vector<std::vector<KZTImageService::ImageCap>> ImageCaps() const override { return m_caps; }
    uint32_t StreamTypeScope() const override { return m_scope; }
    int32_t DataOffset() const override { return 0; }
    unsigned char* Data() const override { return m_data; }

private:
    std::vector<kiv::ImageInfo> m_infos;
    std::vector<std::vector<KZTImageService::ImageCap>> m_caps;
    uint32_t m_scope = 0;
    unsigned char* m_data;
};

class CameraWrapperStream final : public kiv::IStreamWrapper {
public:
    CameraWrapperStream(const kiv::ProfileSet& profiles, const StreamCallbacks& callbacks, HXAPI* camera,
                        HXThird* third, bool platformCamera, KZTPowerState::State state, CameraWrapper& owner);

    bool ReadStreamAsync() override { return true; }
    void SetPowerState(KZTCapture::StreamType type, KZTPowerState::State state) override;
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType type) override;
    void Close() override;

    // The last successful grab's frame group to onFrame. The caller holds the wrapper's stream
    // mutex; the library is read under the wrapper's camera mutex.
    void ImageCallback();
    // False, and logged, when `frame` repeats the last number of `index`.
    bool IsFrameValid(StreamIndex index, int frame);
    // The failure to onFrameFailure (an empty entry raises std::bad_function_call).
    void ReportFailure(long hr);

private:
    HXAPI* const m_camera;
    HXThird* const m_third;
    const bool m_platformCamera;
    std::atomic<KZTPowerState::State> m_powerState;
    CameraWrapper& m_owner;
    int32_t m_lastFrame[2] = {-1, -1};  // colour, the left/right/depth group; grab task only
};

}  // namespace hx7
