// The session's default allocator and image pools, as modules reach them.
#include "SessionFixture.h"
#include "kzt/KZTImagePool.h"

namespace {

using namespace sdktest;

using SessionImages = SessionWorld;

// Allocator, image, pool and audio are each released before the session goes away at the end of
// the test.
TEST_F(SessionImages, TheBuiltInAllocatorMakesImagesAndPoolsRecycleThem) {
    Session& s = start();

    void* allocator = nullptr;
    // With no description and an iuid of 0, the cuid alone selects the implementation. The
    // description read back shows that AEMU was chosen.
    ASSERT_EQ(s.CreateImpl(nullptr, 0, kztCuid::KZTAllocator, &allocator), 0);
    ImplDesc desc{};
    ASSERT_EQ(s.QueryModuleDesc(allocator, &desc), 0);
    EXPECT_EQ(desc.iuid, KZTFourCC("AEMU"));
    EXPECT_EQ(static_cast<KZTBase*>(allocator)->QueryInstance(0x492D6A24), allocator);
    static_cast<KZTBase*>(allocator)->Release();

    KZTImage::ImageInfo info{64, 8, KZTImage::PIXEL_FORMAT_YUY2, 0};
    // YUY2 takes two bytes per pixel, so 64 pixels need a pitch of 128, and eight rows need 128 *
    // 8 = 1024 bytes.
    std::vector<uint8_t> memory(128 * 8, 3);
    KZTImage::ImageData data{};
    data.format = KZTImage::PIXEL_FORMAT_YUY2;
    data.pitches[0] = 128;
    data.planes[0] = memory.data();
    KZTImage* image = s.CreateImage(&info, &data);
    ASSERT_NE(image, nullptr);
    KZTImage::ImageData read{};
    ASSERT_EQ(image->AcquireAccess(KZTImage::ACCESS_READ, 0, 0, &read), 0);
    // The image wraps the caller's planes instead of copying them, so memory must outlive the
    // image.
    EXPECT_EQ(read.planes[0], memory.data());
    image->ReleaseAccess(&read);
    // Its data-access reports reach the session.
    image->SetOptions(static_cast<int32_t>(0xE3861150u));
    ASSERT_EQ(image->AcquireAccess(KZTImage::ACCESS_READ, 0, 0, &read), 0);
    image->ReleaseAccess(&read);
    image->Release();
    EXPECT_EQ(s.CreateImage(nullptr, &data), nullptr);

    void* made = nullptr;
    ASSERT_EQ(s.CreateImpl(nullptr, 0, KZTImagePool::CUID, &made), 0);
    EXPECT_EQ(s.CreateImpl(nullptr, 0, KZTImagePool::CUID, nullptr), KZT_STATUS_HANDLE_INVALID);
    auto* pool = static_cast<KZTImagePool*>(made);
    KZTImage* first = pool->CreateImage(&info, 1);
    ASSERT_NE(first, nullptr);
    // This release puts the image back into the pool: the free count becomes 1, and the next
    // request with the same info and alignment of arguments gets the same pointer.
    first->Release();
    EXPECT_EQ(pool->QueryNumberFreeImages(), 1);
    KZTImage* again = pool->CreateImage(&info, 1);
    EXPECT_EQ(again, first);
    again->Release();
    pool->Release();

    KZTAudio::AudioInfo audioInfo{256, KZTAudio::AUDIO_FORMAT_PCM, 16000, 1, 1, {}};
    // Null data is accepted here, unlike the null info that CreateImage refused above.
    KZTAudio* audio = s.CreateAudio(&audioInfo, nullptr);
    ASSERT_NE(audio, nullptr);
    audio->Release();
}

}  // namespace
