// The utilities' tables: raising, names, format and stream-type maps, profile texts, comparisons.

#include <gtest/gtest.h>

#include <climits>
#include <typeinfo>

#include "kzt/KZTImage.h"
#include "platform/strings.h"
#include "sourceprovider/ProviderUtils.h"

using namespace TavrixCam;
using namespace ABI::Windows::Graphics::Imaging;
using platform::winrt::HString;

namespace {

// Each row raises one failing HRESULT and compares the exact dynamic type of what arrives, so a
// base class, or a type derived from the expected one, fails the row. Codes without a class of
// their own, here E_UNEXPECTED and the wrapped 0x80070002, must arrive as plain COMException.
TEST(ThrowIfFailed, RaisesTheKindOfEachHResult) {
    using namespace platform::winrt;
    // type_info objects can't be copied but live for the whole program, so the row can hold a
    // reference to the result of typeid.
    struct Row {
        HRESULT hr;
        const std::type_info& kind;
    } rows[] = {
        {E_FAIL, typeid(FailureException)},
        {E_NOTIMPL, typeid(NotImplementedException)},
        {E_BOUNDS, typeid(OutOfBoundsException)},
        {E_CHANGED_STATE, typeid(ChangedStateException)},
        {RO_E_CLOSED, typeid(ObjectDisposedException)},
        {E_NOINTERFACE, typeid(InvalidCastException)},
        {E_POINTER, typeid(NullReferenceException)},
        {E_ABORT, typeid(OperationCanceledException)},
        {E_ACCESSDENIED, typeid(AccessDeniedException)},
        {RPC_E_DISCONNECTED, typeid(DisconnectedException)},
        {RPC_E_WRONG_THREAD, typeid(WrongThreadException)},
        {REGDB_E_CLASSNOTREG, typeid(ClassNotRegisteredException)},
        {E_OUTOFMEMORY, typeid(OutOfMemoryException)},
        {E_INVALIDARG, typeid(InvalidArgumentException)},
        {E_UNEXPECTED, typeid(COMException)},
        {MakeHResult(0x80070002u), typeid(COMException)},
    };
    // A code that wrongly returns is recorded by ADD_FAILURE and the loop goes on to the next row.
    // Something thrown that is not an Exception leaves the loop and fails the test as a whole.
    for (const Row& row : rows) {
        try {
            ThrowIfFailed(row.hr);
            ADD_FAILURE() << std::hex << row.hr << " returned";
        } catch (const Exception& e) {
            // typeid on the caught reference gives the type that was thrown, not Exception;
            // catching by value would slice the object and lose it.
            EXPECT_EQ(typeid(e), row.kind) << std::hex << row.hr;
            EXPECT_EQ(e.HResult(), row.hr);
        }
    }
    // Failure is the sign bit alone: S_FALSE and the largest positive value, 0x7FFFFFFF, both
    // count as success.
    for (HRESULT fine : {S_OK, S_FALSE, HRESULT(0x7FFFFFFF)}) EXPECT_NO_THROW(ThrowIfFailed(fine));
}

TEST(ProviderNames, StatusAndBitmapFormatTexts) {
    EXPECT_STREQ(SourceStatusName(0), "ISOURCE_STATUS_NO_ERROR");
    EXPECT_STREQ(SourceStatusName(-1), "ISOURCE_STATUS_BUFFER_SIZE_ERROR");
    EXPECT_STREQ(SourceStatusName(-2), "ISOURCE_STATUS_SOURCE_NOT_AVAILABLE");
    EXPECT_STREQ(SourceStatusName(-3), "ISOURCE_STATUS_IMAGE_NOT_AVAILABLE");
    EXPECT_STREQ(SourceStatusName(-4), "ISOURCE_STATUS_STREAM_CONFIG_CHANGED");
    EXPECT_STREQ(SourceStatusName(-500), "ISOURCE_STATUS_ERROR");
    // The first value after the named run 0 to -4 falls through to the text that carries the
    // number, and INT_MIN, which has no positive counterpart, must still print whole.
    EXPECT_STREQ(SourceStatusName(-5), "Unknown status (-5)");
    EXPECT_STREQ(SourceStatusName(INT_MIN), "Unknown status (-2147483648)");

    // Several SDK formats collapse into one bitmap format, so the text for Gray16 and Gray8 names
    // two candidates, while the formats with a single source name one.
    EXPECT_EQ(BitmapPixelFormatName(BitmapPixelFormat_Gray16), u"PIXEL_FORMAT_DEPTH or PIXEL_FORMAT_Y16");
    EXPECT_EQ(BitmapPixelFormatName(BitmapPixelFormat_Gray8), u"PIXEL_FORMAT_Y8_IR_RELATIVE or PIXEL_FORMAT_Y8");
    EXPECT_EQ(BitmapPixelFormatName(BitmapPixelFormat_Bgra8), u"PIXEL_FORMAT_RGB32");
    EXPECT_EQ(BitmapPixelFormatName(BitmapPixelFormat_Nv12), u"PIXEL_FORMAT_NV12");
    EXPECT_EQ(BitmapPixelFormatName(BitmapPixelFormat_Yuy2), u"PIXEL_FORMAT_YUY2");
    EXPECT_EQ(BitmapPixelFormatName(BitmapPixelFormat(30)), u"PIXEL_FORMAT_ANY");
}

// The way to a bitmap format is many-to-one, so the way back needs more input: the frame kind
// decides for Gray16 and the flag for Gray8. An unmapped value gives BitmapPixelFormat_Unknown in
// one direction and 0 in the other.
TEST(ProviderFormats, SdkToBitmapAndBack) {
    struct Row {
        uint32_t sdk;
        BitmapPixelFormat bitmap;
    } rows[] = {
        {KZTImage::PIXEL_FORMAT_YUY2, BitmapPixelFormat_Yuy2},       {KZTImage::PIXEL_FORMAT_NV12, BitmapPixelFormat_Nv12},
        {KZTImage::PIXEL_FORMAT_RGB32, BitmapPixelFormat_Bgra8},     {KZTImage::PIXEL_FORMAT_RGB24, BitmapPixelFormat_Unknown},
        {KZTImage::PIXEL_FORMAT_Y8, BitmapPixelFormat_Gray8},        {KZTImage::PIXEL_FORMAT_Y8_IR_RELATIVE, BitmapPixelFormat_Gray8},
        {KZTImage::PIXEL_FORMAT_DEPTH, BitmapPixelFormat_Gray16},    {KZTImage::PIXEL_FORMAT_DEPTH_NATIVE, BitmapPixelFormat_Gray16},
        {KZTImage::PIXEL_FORMAT_DEPTH_FLOAT, BitmapPixelFormat_Gray16}, {KZTImage::PIXEL_FORMAT_Y16, BitmapPixelFormat_Gray16},
        {0, BitmapPixelFormat_Unknown},                              {0x12345, BitmapPixelFormat_Unknown},
    };
    for (const Row& row : rows) EXPECT_EQ(ToBitmapPixelFormat(row.sdk), row.bitmap) << std::hex << row.sdk;

    using Kinds = ABI::Windows::Devices::Perception::Provider::IKnownPerceptionFrameKindStatics;
    const HString depth = KnownText<Kinds>(kFrameKindClass, &Kinds::get_Depth);
    const HString color = KnownText<Kinds>(kFrameKindClass, &Kinds::get_Color);
    const HString infrared = KnownText<Kinds>(kFrameKindClass, &Kinds::get_Infrared);
    // Gray16 becomes DEPTH just for the depth kind; colour and infrared both give Y16, whichever
    // flag they pass here. For Gray8 the same infrared kind gives Y8_IR_RELATIVE with the flag set
    // and Y8 without it.
    EXPECT_EQ(ToSdkPixelFormat(BitmapPixelFormat_Gray16, depth.View(), false), KZTImage::PIXEL_FORMAT_DEPTH);
    EXPECT_EQ(ToSdkPixelFormat(BitmapPixelFormat_Gray16, color.View(), false), KZTImage::PIXEL_FORMAT_Y16);
    EXPECT_EQ(ToSdkPixelFormat(BitmapPixelFormat_Gray16, infrared.View(), true), KZTImage::PIXEL_FORMAT_Y16);
    EXPECT_EQ(ToSdkPixelFormat(BitmapPixelFormat_Gray8, infrared.View(), true), KZTImage::PIXEL_FORMAT_Y8_IR_RELATIVE);
    EXPECT_EQ(ToSdkPixelFormat(BitmapPixelFormat_Gray8, infrared.View(), false), KZTImage::PIXEL_FORMAT_Y8);
    EXPECT_EQ(ToSdkPixelFormat(BitmapPixelFormat_Bgra8, color.View(), false), KZTImage::PIXEL_FORMAT_RGB32);
    EXPECT_EQ(ToSdkPixelFormat(BitmapPixelFormat_Nv12, color.View(), false), KZTImage::PIXEL_FORMAT_NV12);
    EXPECT_EQ(ToSdkPixelFormat(BitmapPixelFormat_Yuy2, color.View(), false), KZTImage::PIXEL_FORMAT_YUY2);
    EXPECT_EQ(ToSdkPixelFormat(BitmapPixelFormat(30), color.View(), false), 0u);

    // The infrared stream depends on the model: the left imager's stream on M710, the IR stream on
    // the enhanced one. Colour is found even with model 0, and an unknown kind gives 0.
    EXPECT_EQ(FrameKindToStreamType(infrared.View(), KZTCapture::DEVICE_MODEL_M710), KZTCapture::STREAM_TYPE_LEFT);
    EXPECT_EQ(FrameKindToStreamType(infrared.View(), KZTCapture::DEVICE_MODEL_M710_ENHANCED), KZTCapture::STREAM_TYPE_IR);
    EXPECT_EQ(FrameKindToStreamType(depth.View(), KZTCapture::DEVICE_MODEL_M710), KZTCapture::STREAM_TYPE_DEPTH);
    EXPECT_EQ(FrameKindToStreamType(color.View(), 0), KZTCapture::STREAM_TYPE_COLOR);
    EXPECT_EQ(FrameKindToStreamType(u"Other", KZTCapture::DEVICE_MODEL_M710), 0);
    // Flips the first letter whichever case it has, so the check doesn't depend on how the
    // platform spells the kind.
    std::u16string upper(color.View());
    upper[0] = upper[0] == u'C' ? u'c' : u'C';  // ordinal: case matters
    EXPECT_EQ(FrameKindToStreamType(upper, 0), 0);
}

// Fields not named here stay zero, so two profiles built with the same arguments compare equal
// field by field.
StreamProfile Profile(uint32_t format, int32_t width, int32_t height, float min, float max, int32_t options = 0) {
    StreamProfile p{};
    p.width = width;
    p.height = height;
    p.format = static_cast<int32_t>(format);
    p.frameRateMin = min;
    p.frameRateMax = max;
    p.options = options;
    return p;
}

// The single rate is the maximum cut to a whole number, or the minimum when the maximum is 0. The
// duration is in 100 ns units and comes from that whole rate, rounded: 10000000 / 15 gives 666667,
// and 60.9 becomes 60 and then 166667. The text shows a range only when a non-zero minimum differs
// from the maximum, as in 15-30, and keeps its trailing space when there is no option to name.
TEST(ProviderProfiles, RatesDurationsAndTexts) {
    struct Row {
        StreamProfile profile;
        int32_t rate;
        int64_t duration;
        std::u16string text;
    } rows[] = {
        {Profile(KZTImage::PIXEL_FORMAT_YUY2, 640, 480, 0, 30), 30, 333333, u"YUY2 640x480x30 "},
        {Profile(KZTImage::PIXEL_FORMAT_YUY2, 640, 480, 30, 30), 30, 333333, u"YUY2 640x480x30 "},
        {Profile(KZTImage::PIXEL_FORMAT_YUY2, 640, 480, 15, 30), 30, 333333, u"YUY2 640x480x15-30 "},
        {Profile(KZTImage::PIXEL_FORMAT_YUY2, 640, 480, 30, 0), 30, 333333, u"YUY2 640x480x30 "},
        {Profile(KZTImage::PIXEL_FORMAT_YUY2, 640, 480, 0, 0), 0, 0, u"YUY2 640x480x0 "},
        {Profile(KZTImage::PIXEL_FORMAT_DEPTH, 628, 468, 30, 30, 0x10000), 30, 333333, u"DEPTH 628x468x30 RAW"},
        {Profile(KZTImage::PIXEL_FORMAT_Y8, 640, 480, 15, 15), 15, 666667, u"Y8 640x480x15 "},
        {Profile(KZTImage::PIXEL_FORMAT_RGB32, 1920, 1080, 0, 60.9f), 60, 166667, u"RGB32 1920x1080x60 "},
        {Profile(KZTImage::PIXEL_FORMAT_RGB24, 1, 1, 0, 30), 30, 333333, u"RGB24 1x1x30 "},
        {Profile(0x12345, 1, 1, 0, 30), 30, 333333, u"Unknown 1x1x30 "},
        // At the limits of the fields: nothing is cut and nothing overflows.
        {Profile(KZTImage::PIXEL_FORMAT_DEPTH_NATIVE, INT_MIN, INT_MAX, -3e9f, 3e9f, -1), INT_MAX, 0,
         u"DEPTH(NATIVE) -2147483648x2147483647x-2147483648-2147483647 RAW"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SingleFrameRate(row.profile), row.rate) << platform::toUtf8(row.text);
        EXPECT_EQ(StreamProfileToString(row.profile), row.text);
        // The row at the limits has a negative width and stops here, after its rate and text were
        // checked; its duration column is not compared.
        if (row.profile.width < 1) continue;
        auto description = ToVideoSourceDescription(row.profile);
        EXPECT_EQ(description->FrameRate(), row.rate);
        EXPECT_EQ(description->FrameDuration(), row.duration);
        EXPECT_EQ(description->Format(), uint32_t(ToBitmapPixelFormat(uint32_t(row.profile.format))));
        // The conversion drops the profile's options, even for the row with 0x10000, so a caller
        // who wants them must set them on the description afterwards.
        EXPECT_EQ(description->ProfileOptions(), 0);
    }
    // A description prints the prefixed bitmap format name and no trailing space, unlike the text
    // of the profile it came from.
    EXPECT_EQ(VideoSourceDescriptionToString(ToVideoSourceDescription(Profile(KZTImage::PIXEL_FORMAT_YUY2, 640, 480, 0, 30))),
              u"PIXEL_FORMAT_YUY2 640x480x30");
}

TEST(ProviderProfiles, ListsBecomeVectorsInOrder) {
    auto vector = ToVideoSourceDescriptions({Profile(KZTImage::PIXEL_FORMAT_YUY2, 640, 480, 0, 30),
                                             Profile(KZTImage::PIXEL_FORMAT_DEPTH, 628, 468, 0, 60)});
    UINT32 size = 0;
    ASSERT_EQ(vector->get_Size(&size), S_OK);
    ASSERT_EQ(size, 2u);
    // GetAt hands out a counted reference, which the smart pointer releases; From then reaches the
    // implementation object behind the interface.
    ATL::CComPtr<IVideoSourceDescription> second;
    ASSERT_EQ(vector->GetAt(1, &second), S_OK);
    EXPECT_EQ(VideoSourceDescription::From(second)->Width(), 628);
    EXPECT_EQ(VideoSourceDescription::From(second)->FrameRate(), 60);
    // An empty list still gives a usable vector of size 0, not a null pointer.
    auto empty = ToVideoSourceDescriptions({});
    ASSERT_EQ(empty->get_Size(&size), S_OK);
    EXPECT_EQ(size, 0u);
}

TEST(ProviderProfiles, ComparisonIgnoresWidthAndOrder) {
    const StreamProfile a = Profile(KZTImage::PIXEL_FORMAT_YUY2, 640, 480, 0, 30);
    const StreamProfile b = Profile(KZTImage::PIXEL_FORMAT_DEPTH, 628, 468, 0, 30);
    StreamProfile wider = a;
    wider.width = 1280;
    StreamProfile raw = a;
    raw.options = 0x10000;
    StreamProfile close = a;
    // The rates are compared with a tolerance: a difference of about 0.00005 still counts as the
    // same, 0.01 does not.
    close.frameRateMax = 30.00005f;
    StreamProfile far = a;
    far.frameRateMax = 30.01f;
    EXPECT_TRUE(SameStreamProfile(a, wider));
    EXPECT_TRUE(SameStreamProfile(a, close));
    EXPECT_FALSE(SameStreamProfile(a, raw));
    EXPECT_FALSE(SameStreamProfile(a, far));
    EXPECT_FALSE(SameStreamProfile(a, b));
    EXPECT_TRUE(SameStreamProfileLists({a, b}, {b, a}));
    // Both entries on the left occur on the right, so a check of membership in one direction would
    // accept this pair; the next one needs the lengths compared as well.
    EXPECT_FALSE(SameStreamProfileLists({a, a}, {a, b}));
    EXPECT_FALSE(SameStreamProfileLists({a}, {a, a}));
    EXPECT_TRUE(SameStreamProfileLists({}, {}));
}

// The cut is at the line feed alone, so the carriage return of a CRLF ending stays in the result.
// A null HSTRING is the platform's empty string and gives empty text.
TEST(ProviderTexts, FirstLineAndEndsWith) {
    struct Row {
        std::u16string text, first;
    } rows[] = {{u"first\r\nsecond", u"first\r"}, {u"one line", u"one line"}, {u"", u""}, {u"\nrest", u""}};
    for (const Row& row : rows) EXPECT_EQ(FirstLine(HString(row.text).Get()), row.first);
    EXPECT_EQ(FirstLine(nullptr), u"");
    EXPECT_TRUE(EndsWith(u"Quorin.Tavrix.Exposure.Auto", u".Auto"));
    // The suffix is longer than the text, so the lengths must be compared before any characters,
    // or the start position would fall before the text.
    EXPECT_FALSE(EndsWith(u".Aut", u".Auto"));
    EXPECT_FALSE(EndsWith(u"Exposure.auto", u".Auto"));
    EXPECT_TRUE(EndsWith(u"abc", u""));
    EXPECT_TRUE(EndsWith(u".Auto", u".Auto"));
}

}  // namespace
