#pragma once
// Images made by the default allocator for a stand-in session that answers CreateImage and the
// data-access notification, and a custom image format that stands in for the conversion table.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Allocator.h"
#include "MultiBuffer.h"
#include "RecordingLogger.h"
#include "kzt/KZTNotification.h"

namespace sdktest {

using Image = KZTImage;
using Info = KZTImage::ImageInfo;
using Data = KZTImage::ImageData;

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// Rows of plane 0 of a description.
inline int32_t rows(const Info& info) {
    KZTImageService::PlaneInfo planes[4];
    return kzt::QueryPlaneInfo(&info, 0, planes) ? planes[0].height : 0;
}


// Counts the accesses reported, by kind.
class CountingNotification final : public KZTBaseImpl<KZTDataAccessNotification> {
public:
    kztStatus NotifyDataAccess(int32_t kind) override {
        std::lock_guard lock(m_mutex);
        ++m_kinds[kind];
        return 0;
    }
    uint32_t QueryNotificationMask() override { return 0xFFFFFFFFu; }
    uint32_t QueryNameId(const char16_t*) override { return 0; }
    std::map<int32_t, int> Kinds() {
        std::lock_guard lock(m_mutex);
        return m_kinds;
    }

private:
    std::mutex m_mutex;
    std::map<int32_t, int> m_kinds;
};

// A session of which the images see only CreateImage, CreateAudio and the notification face.
class StandInSession final : public KZTSession {
public:
    StandInSession() : m_allocator(new AllocatorImpl(this)) {}
    ~StandInSession() { m_allocator->Release(); }
    void* QueryInstance(uint32_t cuid) override {
        if (cuid == KZTDataAccessNotification::CUID) return static_cast<KZTDataAccessNotification*>(&notification);
        if (cuid == 0 || cuid == KZTSession::CUID) return static_cast<KZTSession*>(this);
        return nullptr;
    }
    void Release() override {}
    ImplVersion QueryVersion() override { return {8, 0}; }
    kztStatus QueryImpl(const ImplDesc*, int32_t, ImplDesc*) override { return KZT_STATUS_ITEM_UNAVAILABLE; }
    kztStatus CreateImpl(const ImplDesc*, uint32_t, uint32_t, void**) override { return KZT_STATUS_ITEM_UNAVAILABLE; }
    kztStatus QueryModuleDesc(void*, ImplDesc*) override { return KZT_STATUS_ITEM_UNAVAILABLE; }
    KZTImage* CreateImage(KZTImage::ImageInfo* info, KZTImage::ImageData* data) override {
        ++imagesMade;
        if (refuseImages) return nullptr;
        KZTImage* image = nullptr;
        return m_allocator->CreateImage(info, 0, data, &image) < 0 ? nullptr : image;
    }
    KZTAudio* CreateAudio(KZTAudio::AudioInfo* info, KZTAudio::AudioData* data) override {
        KZTAudio* audio = nullptr;
        return m_allocator->CreateAudio(info, 0, data, &audio) < 0 ? nullptr : audio;
    }
    kztStatus LoadImplFromFile(const char16_t*) override { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    kztStatus UnloadImplFromFile(const char16_t*) override { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    kztStatus SetCoordinateSystem(CoordinateSystem) override { return 0; }
    CoordinateSystem QueryCoordinateSystem() override { return 0x101; }

    AllocatorImpl& allocator() { return *m_allocator; }
    CountingNotification notification;
    std::atomic<int> imagesMade{0};
    bool refuseImages = false;

private:
    AllocatorImpl* m_allocator;
};

// Converts between the formats it is told of by a byte-wise copy of plane 0's common bytes, and
// names an intermediate format for the pairs it is told to route; every call is counted.
class StandInConversion final : public KZTBaseImpl<KZTCustomImageFormat> {
public:
    using Pair = std::pair<Image::PixelFormat, Image::PixelFormat>;
    kztStatus QueryPlaneInfo(const Info*, KZTImageService::PlaneInfo*, int32_t*) override {
        ++planeQueries;
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    kztStatus CopySystemBuffer(const Info* sourceInfo, const Data* source, const Info* targetInfo, Data* target,
                               Image::PixelFormat* intermediate) override {
        std::lock_guard lock(m_mutex);
        const Pair pair{sourceInfo->format, targetInfo->format};
        calls.push_back(pair);
        if (auto via = routes.find(pair); via != routes.end()) {
            if (intermediate) *intermediate = via->second;
            return KZT_STATUS_PARAM_UNSUPPORTED;
        }
        if (!direct.count(pair)) return KZT_STATUS_PARAM_UNSUPPORTED;
        // The first byte of each row carries the content; enough to follow it through conversions.
        for (int32_t row = 0; row < std::min(rows(*sourceInfo), rows(*targetInfo)) && source->planes[0] && target->planes[0];
             ++row)
            target->planes[0][row * target->pitches[0]] = source->planes[0][row * source->pitches[0]];
        return KZT_STATUS_NO_ERROR;
    }
    std::vector<Pair> Calls() {
        std::lock_guard lock(m_mutex);
        return calls;
    }

    std::map<Pair, Image::PixelFormat> routes;
    std::set<Pair> direct;
    std::vector<Pair> calls;
    std::atomic<int> planeQueries{0};

private:
    std::mutex m_mutex;
};

inline KZTImageService* serviceOf(KZTBase* image) {
    return static_cast<KZTImageService*>(image->QueryInstance(KZTImageService::CUID));
}
inline KZTAddRef* addRefOf(KZTBase* image) { return static_cast<KZTAddRef*>(image->QueryInstance(KZTAddRef::CUID)); }
inline int32_t refCount(KZTBase* image) { return serviceOf(image)->QueryRefCount(); }
inline ImageBuffer* bufferOf(KZTImage* image) { return static_cast<ImageBuffer*>(image); }

class ImageTest : public ::testing::Test {
protected:
    // An image of the allocator without content; the test owns its hold.
    KZTImage* make(Image::PixelFormat format, int32_t width = 64, int32_t height = 8) {
        Info info{width, height, format, 0};
        KZTImage* image = nullptr;
        EXPECT_EQ(session_.allocator().CreateImage(&info, 0, nullptr, &image), KZT_STATUS_NO_ERROR);
        return image;
    }
    // Writes `value` into every row start of plane 0 through a write access in `format`.
    static kztStatus write(KZTImage* image, Image::PixelFormat format, uint8_t value) {
        Data data{};
        const kztStatus status = image->AcquireAccess(Image::ACCESS_WRITE, format, 0, &data);
        if (status < 0) return status;
        Info info = image->QueryInfo();
        info.format = data.format;
        for (int32_t row = 0; row < rows(info); ++row) data.planes[0][row * data.pitches[0]] = value;
        return image->ReleaseAccess(&data);
    }

    RecordingLogger logger_;
    StandInSession session_;
};

}  // namespace sdktest
