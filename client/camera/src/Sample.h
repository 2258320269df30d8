#pragma once
// A device's samples: one SDK image per stream, filled from a service frame or copied from a
// finished SDK sample, with the image metadata the SDK core and applications read; and the factory
// that makes them from the session's image pools, sharing an older sample's complete images.
//
// Threads: every operation runs with the owning device's mutex held by the caller.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ServiceSide.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTImagePool.h"
#include "kzt/KZTSession.h"

class KZTSerializableService;

namespace kiv {

// Image metadata ids.
constexpr uint32_t kMetaSyncGroup = 0x24740F7D;
constexpr uint32_t kMetaSyncStreams = 0x24740F7E;
constexpr uint32_t kMetaImageCaps = 0x24740F76;
constexpr uint32_t kMetaDeviceProperties = 0x61516733;
constexpr uint32_t kMetaDepthShift = 0x24740F77;
constexpr uint32_t kMetaDepthUnit = 0x24740F78;
constexpr uint32_t kMetaProjection = 0x3546785A;
// The option value that marks an image as carrying camera data.
constexpr int32_t kCameraDataMarker = static_cast<int32_t>(0xE3861150u);

// Releases an SDK object held by a shared pointer.
struct SdkReleaser {
    void operator()(KZTBase* object) const {
        if (object) object->Release();
    }
};
using ImagePtr = std::shared_ptr<KZTImage>;

// The slot of stream bit `stream` in a KZTCapture::Sample.
int SampleSlot(uint32_t stream);
// Adds one hold on the image through its add-reference face.
void AddImageRef(KZTImage* image);

using SyncGroup = std::optional<uint32_t>;
using FrameCaps = std::vector<std::vector<camera::FrameCap>>;

class ISample {
  public:
    virtual ~ISample() = default;
    // Imports the frame's planes whose stream is in `mask`; a plane of a stream the sample lacks
    // throws std::out_of_range.
    virtual void ImportData(uint32_t mask, const std::vector<camera::FramePlane>& infos, const FrameCaps& caps,
                            const unsigned char* data, int32_t mirror, SyncGroup group) = 0;
    // Hands the images of `mask` to `out` (one hold each); the planes stay without them.
    virtual void DetachImages(uint32_t mask, KZTCapture::Sample* out) = 0;
    // Lends the images of `mask` to `out` with one added hold each; other slots up to 16 null.
    virtual void GetImages(uint32_t mask, KZTCapture::Sample* out) = 0;
    virtual void ImportSample(uint32_t mask, KZTCapture::Sample& source, SyncGroup group) = 0;
    virtual void RemoveStreams(uint32_t mask) = 0;
    // False for 0; true when every stream of `mask` has an imported plane.
    virtual bool IsComplete(uint32_t mask) = 0;
    virtual uint32_t CompleteStreams() = 0;
    virtual void AttachSerializable(uint32_t mask, int32_t id, KZTSerializableService* object) = 0;
};

class Plane {
  public:
    Plane(bool imported, ImagePtr image, KZTSession::ImplVersion sdkVersion)
        : m_imported(imported), m_image(std::move(image)), m_sdkVersion(sdkVersion) {}
    // Copies the plane into the image (mirrored when `mirror` is 1) and marks it imported.
    void ImportData(const camera::FramePlane& info, const unsigned char* data, int32_t mirror);

    bool m_imported;
    ImagePtr m_image;
    KZTSession::ImplVersion m_sdkVersion;
};

class SampleBase final : public ISample {
  public:
    SampleBase(std::map<int32_t, Plane> planes, const KZTCapture::Device::StreamProfileSet& set)
        : m_planes(std::move(planes)), m_profileSet(set) {}

    void ImportData(uint32_t mask, const std::vector<camera::FramePlane>& infos, const FrameCaps& caps,
                    const unsigned char* data, int32_t mirror, SyncGroup group) override;
    void DetachImages(uint32_t mask, KZTCapture::Sample* out) override;
    void GetImages(uint32_t mask, KZTCapture::Sample* out) override;
    void ImportSample(uint32_t mask, KZTCapture::Sample& source, SyncGroup group) override;
    void RemoveStreams(uint32_t mask) override;
    bool IsComplete(uint32_t mask) override;
    uint32_t CompleteStreams() override;
    void AttachSerializable(uint32_t mask, int32_t id, KZTSerializableService* object) override;

  private:
    Plane& PlaneOf(uint32_t stream);

    std::map<int32_t, Plane> m_planes;  // by single stream bit
    KZTCapture::Device::StreamProfileSet m_profileSet;
};

class ISampleFactory {
  public:
    virtual ~ISampleFactory() = default;
    virtual std::shared_ptr<ISample> GetSample(uint32_t mask, const KZTCapture::Device::StreamProfileSet& set,
                                               const std::shared_ptr<ISample>& source) = 0;
};

class SampleFactoryBase final : public ISampleFactory {
  public:
    explicit SampleFactoryBase(KZTSession& session);

    // A plane for each stream of `mask` with a profile in `set`: the source's image when it is
    // complete for that stream, else a fresh one from the stream's pool.
    std::shared_ptr<ISample> GetSample(uint32_t mask, const KZTCapture::Device::StreamProfileSet& set,
                                       const std::shared_ptr<ISample>& source) override;
    KZTSession::ImplVersion SdkVersion() const { return m_sdkVersion; }

  private:
    KZTSession* m_session;
    std::map<int32_t, std::shared_ptr<KZTImagePool>> m_pools;
    KZTSession::ImplVersion m_sdkVersion;
};

}  // namespace kiv
