// Raising failed calls, names, format and stream-type correspondences, profile texts and
// comparisons.

#include "sourceprovider/ProviderUtils.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kzt/KZTImage.h"
#include "platform/strings.h"
#include "platform/winrt_perception.h"
#include "platform/winrt_vector.h"

namespace TavrixCam {

using namespace ABI::Windows::Graphics::Imaging;
using ABI::Windows::Devices::Perception::Provider::IKnownPerceptionFrameKindStatics;
using platform::winrt::HString;

// Activation names for the statics interfaces that supply well-known key strings. KnownText takes
// one of these names together with a getter from the matching interface, so a name and the
// interface used with it have to change as a pair.
const char16_t kFrameKindClass[] = u"Windows.Devices.Perception.Provider.KnownPerceptionFrameKind";
const char16_t kVideoProfilePropertiesClass[] = u"Windows.Devices.Perception.KnownPerceptionVideoProfileProperties";
const char16_t kCameraIntrinsicsPropertiesClass[] = u"Windows.Devices.Perception.KnownCameraIntrinsicsProperties";

// Turns a failing HRESULT into a typed exception, so callers can catch by kind instead of
// comparing codes. A code without a case of its own still throws, as a COMException that carries
// the original value.
void ThrowIfFailed(HRESULT hr) {
    using namespace platform::winrt;
    // SUCCEEDED looks at the sign only, so S_FALSE and other non-negative codes return here as
    // well as S_OK.
    if (SUCCEEDED(hr)) return;
    switch (hr) {
        case E_FAIL: throw FailureException();
        case E_NOTIMPL: throw NotImplementedException();
        case E_BOUNDS: throw OutOfBoundsException();
        case E_CHANGED_STATE: throw ChangedStateException();
        case RO_E_CLOSED: throw ObjectDisposedException();
        case E_NOINTERFACE: throw InvalidCastException();
        case E_POINTER: throw NullReferenceException();
        case E_ABORT: throw OperationCanceledException();
        case E_ACCESSDENIED: throw AccessDeniedException();
        case RPC_E_DISCONNECTED: throw DisconnectedException();
        case RPC_E_WRONG_THREAD: throw WrongThreadException();
        case REGDB_E_CLASSNOTREG: throw ClassNotRegisteredException();
        case E_OUTOFMEMORY: throw OutOfMemoryException();
        case E_INVALIDARG: throw InvalidArgumentException();
        default: throw COMException(hr);
    }
}

// Activation hands back a plain IInspectable, so the new object is queried for IPropertySet in a
// second step. If either step fails the exception leaves through the smart pointers, which release
// what was already obtained.
ATL::CComPtr<ABI::Windows::Foundation::Collections::IPropertySet> NewPropertySet() {
    auto factory = GetFactory<IActivationFactory>(u"Windows.Foundation.Collections.PropertySet");
    ATL::CComPtr<IInspectable> made;
    ThrowIfFailed(factory->ActivateInstance(&made));
    ATL::CComPtr<ABI::Windows::Foundation::Collections::IPropertySet> set;
    ThrowIfFailed(made->QueryInterface(&set));
    return set;
}

// Asks for the factory on each call. Code that boxes several values keeps the result in a local,
// as VideoSourceDescription::FromValues does.
ATL::CComPtr<ABI::Windows::Foundation::IPropertyValueStatics> PropertyValues() {
    return GetFactory<ABI::Windows::Foundation::IPropertyValueStatics>(u"Windows.Foundation.PropertyValue");
}

// Known codes return string literals, which stay valid for good. An unlisted code returns a buffer
// that the next unlisted code on the same thread overwrites, so copy the text if it must last
// longer than that.
const char* SourceStatusName(int32_t status) {
    switch (status) {
        case ISOURCE_STATUS_NO_ERROR: return "ISOURCE_STATUS_NO_ERROR";
        case ISOURCE_STATUS_BUFFER_SIZE_ERROR: return "ISOURCE_STATUS_BUFFER_SIZE_ERROR";
        case ISOURCE_STATUS_SOURCE_NOT_AVAILABLE: return "ISOURCE_STATUS_SOURCE_NOT_AVAILABLE";
        case ISOURCE_STATUS_IMAGE_NOT_AVAILABLE: return "ISOURCE_STATUS_IMAGE_NOT_AVAILABLE";
        case ISOURCE_STATUS_STREAM_CONFIG_CHANGED: return "ISOURCE_STATUS_STREAM_CONFIG_CHANGED";
        case ISOURCE_STATUS_ERROR: return "ISOURCE_STATUS_ERROR";
        default: {
            // Per thread, so it outlives the caller's log line without being shared.
            thread_local char text[40];
            // The longest text, for -2147483648, takes 28 characters and the terminator, which
            // fits the 40 bytes.
            std::snprintf(text, sizeof text, "Unknown status (%d)", status);
            return text;
        }
    }
}

// The two gray formats give a pair of names because the bitmap format alone cannot tell depth from
// Y16, or relative infrared from Y8. ToSdkPixelFormat needs extra arguments to settle the same
// question.
std::u16string BitmapPixelFormatName(BitmapPixelFormat format) {
    switch (format) {
        case BitmapPixelFormat_Gray16: return u"PIXEL_FORMAT_DEPTH or PIXEL_FORMAT_Y16";
        case BitmapPixelFormat_Gray8: return u"PIXEL_FORMAT_Y8_IR_RELATIVE or PIXEL_FORMAT_Y8";
        case BitmapPixelFormat_Bgra8: return u"PIXEL_FORMAT_RGB32";
        case BitmapPixelFormat_Nv12: return u"PIXEL_FORMAT_NV12";
        case BitmapPixelFormat_Yuy2: return u"PIXEL_FORMAT_YUY2";
        default: return u"PIXEL_FORMAT_ANY";
    }
}

// Several SDK formats fold into one bitmap format, so the way back loses detail:
// PIXEL_FORMAT_DEPTH_NATIVE becomes Gray16, which ToSdkPixelFormat turns into PIXEL_FORMAT_DEPTH
// or PIXEL_FORMAT_Y16.
BitmapPixelFormat ToBitmapPixelFormat(uint32_t sdkFormat) {
    switch (sdkFormat) {
        case KZTImage::PIXEL_FORMAT_YUY2: return BitmapPixelFormat_Yuy2;
        case KZTImage::PIXEL_FORMAT_NV12: return BitmapPixelFormat_Nv12;
        case KZTImage::PIXEL_FORMAT_RGB32: return BitmapPixelFormat_Bgra8;
        case KZTImage::PIXEL_FORMAT_Y8:
        case KZTImage::PIXEL_FORMAT_Y8_IR_RELATIVE: return BitmapPixelFormat_Gray8;
        case KZTImage::PIXEL_FORMAT_DEPTH:
        case KZTImage::PIXEL_FORMAT_DEPTH_NATIVE:
        case KZTImage::PIXEL_FORMAT_DEPTH_FLOAT:
        case KZTImage::PIXEL_FORMAT_Y16: return BitmapPixelFormat_Gray16;
        default: return BitmapPixelFormat_Unknown;
    }
}

namespace {

// Returns an owning string. The callers below compare its View within the same expression, while
// the temporary is still alive; a view kept beyond that statement would dangle.
HString FrameKind(HRESULT (IKnownPerceptionFrameKindStatics::*getter)(HSTRING*)) {
    return KnownText<IKnownPerceptionFrameKindStatics>(kFrameKindClass, getter);
}

}  // namespace

// The frame kind matters for Gray16 alone and the relative flag for Gray8 alone; the other formats
// ignore both. A bitmap format without a counterpart gives 0, which callers have to tell apart
// from a real format.
uint32_t ToSdkPixelFormat(BitmapPixelFormat format, std::u16string_view frameKind, bool relative) {
    switch (format) {
        case BitmapPixelFormat_Gray16:
            return frameKind == FrameKind(&IKnownPerceptionFrameKindStatics::get_Depth).View() ? KZTImage::PIXEL_FORMAT_DEPTH
                                                                                              : KZTImage::PIXEL_FORMAT_Y16;
        case BitmapPixelFormat_Gray8: return relative ? KZTImage::PIXEL_FORMAT_Y8_IR_RELATIVE : KZTImage::PIXEL_FORMAT_Y8;
        case BitmapPixelFormat_Bgra8: return KZTImage::PIXEL_FORMAT_RGB32;
        case BitmapPixelFormat_Nv12: return KZTImage::PIXEL_FORMAT_NV12;
        case BitmapPixelFormat_Yuy2: return KZTImage::PIXEL_FORMAT_YUY2;
        default: return 0;
    }
}

// Compares against one runtime string after another and stops at the first match, so a color kind
// costs three FrameKind calls. Infrared depends on the model: an M710 maps it to its left stream,
// other models to the IR stream. An unrecognized kind gives 0.
KZTCapture::StreamType FrameKindToStreamType(std::u16string_view frameKind, KZTCapture::DeviceModel model) {
    if (frameKind == FrameKind(&IKnownPerceptionFrameKindStatics::get_Infrared).View())
        return model == KZTCapture::DEVICE_MODEL_M710 ? KZTCapture::STREAM_TYPE_LEFT : KZTCapture::STREAM_TYPE_IR;
    if (frameKind == FrameKind(&IKnownPerceptionFrameKindStatics::get_Depth).View()) return KZTCapture::STREAM_TYPE_DEPTH;
    if (frameKind == FrameKind(&IKnownPerceptionFrameKindStatics::get_Color).View()) return KZTCapture::STREAM_TYPE_COLOR;
    return 0;
}

namespace {

// A range needs two different, nonzero ends: 15 and 30 form one, while 30 and 30 or 0 and 30 count
// as a single rate.
bool TrueRange(const StreamProfile& p) {
    return p.frameRateMin != 0 && p.frameRateMax != 0 && p.frameRateMin != p.frameRateMax;
}

// Truncation toward zero of a frame rate, which may be anything the module wrote.
int32_t ToInt(float rate) {
    if (!(rate == rate)) return 0;  // NaN
    // A float cannot hold 2147483647, so the literal rounds to 2147483648. Anything at or above
    // that is caught here, because casting it to int32_t would be undefined.
    if (rate >= 2147483647.0f) return INT32_MAX;
    if (rate <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(rate);
}

}  // namespace

// Picks the rate that stands for the whole profile: the upper end of a true range or when the
// minimum is zero, otherwise the minimum. So 15-30 gives 30, 0-30 gives 30, and 30-0 gives 30.
int32_t SingleFrameRate(const StreamProfile& p) {
    return ToInt(p.frameRateMin == 0 || TrueRange(p) ? p.frameRateMax : p.frameRateMin);
}

// The frame duration comes from the whole-number rate, not from the profile's float. A rate of
// 29.97 is cut to 29, and the duration becomes 344828 units of 100 ns.
ATL::CComPtr<VideoSourceDescription> ToVideoSourceDescription(const StreamProfile& profile) {
    const int32_t rate = SingleFrameRate(profile);
    const int64_t duration = VideoSourceDescription::FrameDurationFromRate(rate);
    return VideoSourceDescription::FromValues(static_cast<UINT32>(ToBitmapPixelFormat(static_cast<uint32_t>(profile.format))),
                                              profile.width, profile.height, {duration}, rate);
}

// Keeps the order of the profiles and any duplicates, so an index in the result matches the index
// in the input. An empty input gives an empty vector, not null, and the first failure throws.
ATL::CComPtr<ABI::Windows::Foundation::Collections::IVector<IVideoSourceDescription*>> ToVideoSourceDescriptions(
    const std::vector<StreamProfile>& profiles) {
    ATL::CComPtr<ABI::Windows::Foundation::Collections::IVector<IVideoSourceDescription*>> vector;
    ThrowIfFailed(platform::winrt::MakeVector(&vector));
    for (const StreamProfile& profile : profiles) ThrowIfFailed(vector->Append(ToVideoSourceDescription(profile)));
    return vector;
}

// A true range prints both ends, as in 640x480x15-30 after the format name, and anything else
// prints one rate, as in 640x480x30. The separator before the RAW mark is written even when the
// mark is empty, so such texts end in a space.
std::u16string StreamProfileToString(const StreamProfile& p) {
    const std::string name = platform::toUtf8(kzt::PixelFormatName(p.format));
    // Only this one bit of the options shows in the text, so two profiles that differ in other
    // option bits print alike.
    const char* raw = (static_cast<uint32_t>(p.options) & 0x10000u) ? "RAW" : "";
    char text[256];
    if (TrueRange(p))
        std::snprintf(text, sizeof text, "%s %dx%dx%d-%d %s", name.c_str(), p.width, p.height, ToInt(p.frameRateMin),
                      ToInt(p.frameRateMax), raw);
    else
        std::snprintf(text, sizeof text, "%s %dx%dx%d %s", name.c_str(), p.width, p.height, SingleFrameRate(p), raw);
    return platform::toUtf16(text);
}

// A null description gives an empty text. Gray formats print both candidate names, for example
// "PIXEL_FORMAT_DEPTH or PIXEL_FORMAT_Y16 640x480x30".
std::u16string VideoSourceDescriptionToString(IVideoSourceDescription* d) {
    if (!d) return u"";
    const VideoSourceDescription* description = VideoSourceDescription::From(d);
    return BitmapPixelFormatName(static_cast<BitmapPixelFormat>(description->Format())) + u" " +
           platform::toUtf16(std::to_string(description->Width()) + "x" + std::to_string(description->Height()) + "x" +
                             std::to_string(description->FrameRate()));
}

// Rates match within an absolute 0.0001, so 29.97 and 30 differ while float noise does not matter.
// A NaN rate fails the comparison, so such a profile does not even equal itself. Width is skipped
// on request; format, height and options must match exactly.
bool SameStreamProfile(const StreamProfile& a, const StreamProfile& b, bool compareWidth) {
    return std::fabs(a.frameRateMin - b.frameRateMin) < 0.0001f && std::fabs(a.frameRateMax - b.frameRateMax) < 0.0001f &&
           a.format == b.format && a.height == b.height && a.options == b.options && (!compareWidth || a.width == b.width);
}

// Compares without regard to order: the sizes must agree and each list must cover the other. Every
// pair may be compared, so the cost grows with the product of the sizes.
bool SameStreamProfileLists(const std::vector<StreamProfile>& a, const std::vector<StreamProfile>& b, bool compareWidth) {
    if (a.size() != b.size()) return false;
    auto covered = [compareWidth](const std::vector<StreamProfile>& from, const std::vector<StreamProfile>& in) {
        for (const StreamProfile& p : from) {
            bool found = false;
            for (const StreamProfile& q : in) found = found || SameStreamProfile(p, q, compareWidth);
            if (!found) return false;
        }
        return true;
    };
    // Both directions are needed. With {A, A} and {A, B} the first list is covered by the second,
    // but B has no match the other way round.
    return covered(a, b) && covered(b, a);
}

// Copies the text before cutting it at the first line feed, so the result does not depend on the
// HSTRING. Text without a feed comes back whole.
std::u16string FirstLine(HSTRING text) {
    std::u16string line(platform::winrt::View(text));
    const size_t feed = line.find(u'\n');
    if (feed != std::u16string::npos) line.resize(feed);
    return line;
}

// The size test must come first: without it the unsigned subtraction would wrap for a suffix
// longer than the text, and substr would throw. An empty suffix matches any text.
bool EndsWith(std::u16string_view text, std::u16string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace TavrixCam
