// Attribute stores, media types, buffers, samples, descriptors, start-up and enumeration.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/com.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfidl.h"

using ATL::CComPtr;

namespace {

// Checks the exact results and status codes of the Media Foundation calls on attribute stores,
// media types, buffers, samples and descriptors, then start-up and device enumeration. There is no
// fixture: the tests make the objects they need with the MFCreate functions, and CComPtr releases
// them. The start-up count and the device provider outlive a test, so the tests that change them
// compare with the earlier count or put the earlier provider back. The two keys here stand for
// arbitrary attributes.
constexpr GUID kKey = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kKey only in the last digit of the first field, so a store has to compare that
// field in full to keep the two apart.
constexpr GUID kOther = {0x11111112, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(MfAttributes, TypedItemsRoundTripAndRefuseOtherTypes) {
    CComPtr<IMFAttributes> a;
    ASSERT_EQ(MFCreateAttributes(&a, 1), S_OK);
    UINT32 v32 = 0;
    EXPECT_EQ(a->GetUINT32(kKey, &v32), MF_E_ATTRIBUTENOTFOUND);
    ASSERT_EQ(a->SetUINT32(kKey, 7), S_OK);
    EXPECT_EQ(a->GetUINT32(kKey, &v32), S_OK);
    EXPECT_EQ(v32, 7u);
    UINT64 v64 = 0;
    // The key exists but holds a UINT32. A read does not widen the value, and the error differs
    // from the one for a missing key.
    EXPECT_EQ(a->GetUINT64(kKey, &v64), MF_E_INVALIDTYPE);
    ASSERT_EQ(a->SetString(kOther, u"HX7 Depth Camera"), S_OK);
    UINT32 len = 0;
    EXPECT_EQ(a->GetStringLength(kOther, &len), S_OK);
    // The length leaves out the terminator: 3 + 1 + 5 + 1 + 6 = 16.
    EXPECT_EQ(len, 16u);
    WCHAR small[4];
    // Four characters cannot hold 16 and a terminator; the call has to fail instead of cutting the
    // text.
    EXPECT_TRUE(FAILED(a->GetString(kOther, small, 4, &len)));
    LPWSTR text = nullptr;
    ASSERT_EQ(a->GetAllocatedString(kOther, &text, &len), S_OK);
    EXPECT_EQ(std::u16string(text), u"HX7 Depth Camera");
    // The string was allocated for the caller, who must free it with the COM task allocator.
    CoTaskMemFree(text);
    UINT32 count = 0;
    a->GetCount(&count);
    // Only the two successful sets count; the refused reads added nothing.
    EXPECT_EQ(count, 2u);
    GUID first{};
    EXPECT_EQ(a->GetItemKeyByIndex(0, &first), S_OK);
    EXPECT_EQ(first, kKey);
    // Two items have the indexes 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(a->GetItemKeyByIndex(2, &first), E_INVALIDARG);

    CComPtr<IMFAttributes> copy;
    // The size is only a starting hint: this store begins at 0 and still takes both items.
    MFCreateAttributes(&copy, 0);
    ASSERT_EQ(a->CopyAllItems(copy), S_OK);
    BOOL same = FALSE;
    EXPECT_EQ(a->Compare(copy, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
    EXPECT_TRUE(same);
    // Only the copy changes, from 7 to 8. If the two shared their items, Compare would still find
    // them equal.
    copy->SetUINT32(kKey, 8);
    a->Compare(copy, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same);
    EXPECT_FALSE(same);
}

TEST(MfAttributes, UnknownItemsKeepTheirObject) {
    CComPtr<IMFAttributes> a, held;
    MFCreateAttributes(&a, 0);
    MFCreateAttributes(&held, 0);
    ASSERT_EQ(a->SetUnknown(kKey, held), S_OK);
    CComPtr<IMFAttributes> back;
    ASSERT_EQ(a->GetUnknown(kKey, IID_IMFAttributes, reinterpret_cast<void**>(&back)), S_OK);
    // The store hands back the very object it was given, not a copy of its items.
    EXPECT_EQ(back.p, held.p);
}

TEST(MfAttributes, SizeHasTheWidthInTheHighHalfAndRatiosTheNumerator) {
    CComPtr<IMFMediaType> t;
    ASSERT_EQ(MFCreateMediaType(&t), S_OK);
    MFSetAttributeSize(t, MF_MT_FRAME_SIZE, 640, 481);
    UINT64 packed = 0;
    t->GetUINT64(MF_MT_FRAME_SIZE, &packed);
    // 640 is 0x280 and 481 is 0x1E1, so the packed value is 0x00000280000001E1. Swapped halves
    // would give another number.
    EXPECT_EQ(packed, (UINT64(640) << 32) | 481);
    UINT32 w = 0, h = 0;
    EXPECT_EQ(MFGetAttributeSize(t, MF_MT_FRAME_SIZE, &w, &h), S_OK);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 481u);
    MFSetAttributeRatio(t, MF_MT_FRAME_RATE, 30000, 1001);
    UINT32 n = 0, d = 0;
    MFGetAttributeRatio(t, MF_MT_FRAME_RATE, &n, &d);
    EXPECT_EQ(n, 30000u);
    EXPECT_EQ(d, 1001u);
    // The ratio helper passes on the store's error for a missing key instead of making up a
    // default.
    EXPECT_EQ(MFGetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, &n, &d), MF_E_ATTRIBUTENOTFOUND);
}

TEST(MfMediaType, IsEqualReportsWhatAgrees) {
    CComPtr<IMFMediaType> a, b;
    MFCreateMediaType(&a);
    MFCreateMediaType(&b);
    // Both types get the same three items, so each later difference comes from one deliberate
    // change to b.
    for (IMFMediaType* t : {a.p, b.p}) {
        t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
        MFSetAttributeSize(t, MF_MT_FRAME_SIZE, 640, 480);
    }
    DWORD flags = 0;
    EXPECT_EQ(a->IsEqual(b, &flags), S_OK);
    MFSetAttributeSize(b, MF_MT_FRAME_SIZE, 1920, 1080);
    // S_FALSE is a success code, so SUCCEEDED cannot tell equal types from different ones; compare
    // with S_OK.
    EXPECT_EQ(a->IsEqual(b, &flags), S_FALSE);
    // A different frame size clears just the format-data flag.
    EXPECT_EQ(flags, MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES |
                         MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA);
    // The size is made equal again, so that the user data, present in b alone, is the one
    // difference left.
    MFSetAttributeSize(b, MF_MT_FRAME_SIZE, 640, 480);
    const UINT8 user[] = {1, 2};
    b->SetBlob(MF_MT_USER_DATA, user, 2);
    EXPECT_EQ(a->IsEqual(b, &flags), S_FALSE);
    EXPECT_EQ(flags, MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_DATA);
    b->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    EXPECT_EQ(a->IsEqual(b, &flags), S_FALSE);
    // With another subtype the format-data flag goes as well, although both sizes are 640 by 480.
    EXPECT_EQ(flags, MF_MEDIATYPE_EQUAL_MAJOR_TYPES);
    CComPtr<IMFMediaType> none;
    MFCreateMediaType(&none);
    // A type without a major type cannot be compared at all, which is an error and not S_FALSE.
    EXPECT_EQ(a->IsEqual(none, &flags), E_INVALIDARG);
    GUID major{};
    EXPECT_EQ(a->GetMajorType(&major), S_OK);
    EXPECT_EQ(major, MFMediaType_Video);
}

TEST(MfMediaType, SubtypesAreFormedFromFourCharacterCodes) {
    GUID y8i = MFVideoSubtypeFromFourCC(MFMakeFourCC("Y8i "));
    // The first character is the lowest byte: 'Y' 0x59, '8' 0x38, 'i' 0x69, space 0x20. The
    // trailing space is part of the code.
    EXPECT_EQ(y8i.Data1, 0x20693859u);
    EXPECT_EQ(MFVideoFormat_YUY2.Data1, 0x32595559u);
    // The last byte of the fixed tail that such subtypes share; only Data1 varies with the code.
    EXPECT_EQ(y8i.Data4[7], 0x71);
}

TEST(MfBuffers, MemoryAnd2DBuffers) {
    CComPtr<IMFMediaBuffer> plain;
    ASSERT_EQ(MFCreateMemoryBuffer(100, &plain), S_OK);
    CComPtr<IMF2DBuffer> none;
    EXPECT_EQ(plain.QueryInterface(&none), E_NOINTERFACE);
    BYTE* p = nullptr;
    // cur starts at 1 so that the 0 expected below must have been written by Lock.
    DWORD max = 0, cur = 1;
    ASSERT_EQ(plain->Lock(&p, &max, &cur), S_OK);
    EXPECT_EQ(max, 100u);
    EXPECT_EQ(cur, 0u);
    EXPECT_EQ(plain->Unlock(), S_OK);
    // Locks and unlocks must pair up; an Unlock too many is refused.
    EXPECT_EQ(plain->Unlock(), MF_E_INVALIDREQUEST);
    // The current length may not exceed the 100 bytes of capacity.
    EXPECT_EQ(plain->SetCurrentLength(101), E_INVALIDARG);

    CComPtr<IMFMediaBuffer> image;
    ASSERT_EQ(MFCreate2DMediaBuffer(640, 480, MFMakeFourCC("YUY2"), FALSE, &image), S_OK);
    CComPtr<IMF2DBuffer> view;
    ASSERT_EQ(image.QueryInterface(&view), S_OK);
    LONG pitch = 0;
    ASSERT_EQ(view->Lock2D(&p, &pitch), S_OK);
    // YUY2 takes two bytes per pixel, so a row of 640 is 1280 bytes.
    EXPECT_EQ(pitch, 1280);
    view->Unlock2D();
    image->GetCurrentLength(&cur);
    // An image buffer reports its full 614400 bytes from the start, whereas a new memory buffer
    // reports 0.
    EXPECT_EQ(cur, 1280u * 480);
}

TEST(MfSample, BuffersTimesAndContiguousCopy) {
    CComPtr<IMFSample> s;
    ASSERT_EQ(MFCreateSample(&s), S_OK);
    LONGLONG t = 0;
    // A sample has no time until one is set, and that is an error rather than time 0.
    EXPECT_EQ(s->GetSampleTime(&t), MF_E_NO_SAMPLE_TIMESTAMP);
    s->SetSampleTime(333);
    EXPECT_EQ(s->GetSampleTime(&t), S_OK);
    EXPECT_EQ(t, 333);
    CComPtr<IMFMediaBuffer> a, b;
    MFCreateMemoryBuffer(4, &a);
    MFCreateMemoryBuffer(4, &b);
    for (auto [buf, c] : {std::pair{a.p, 'a'}, std::pair{b.p, 'b'}}) {
        BYTE* p = nullptr;
        buf->Lock(&p, nullptr, nullptr);
        std::memset(p, c, 4);
        buf->Unlock();
        // Writing through the pointer does not change the length, which is 0 in a new buffer.
        // Without this call the total below would not be 8.
        buf->SetCurrentLength(4);
        s->AddBuffer(buf);
    }
    DWORD n = 0, total = 0;
    s->GetBufferCount(&n);
    s->GetTotalLength(&total);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(total, 8u);
    CComPtr<IMFMediaBuffer> joined;
    ASSERT_EQ(s->ConvertToContiguousBuffer(&joined), S_OK);
    BYTE* p = nullptr;
    DWORD cur = 0;
    joined->Lock(&p, nullptr, &cur);
    // The bytes are joined in the order the buffers were added. They have no terminator, so cur
    // has to give the length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), cur), "aaaabbbb");
    joined->Unlock();
    s->GetBufferCount(&n);
    // The conversion also replaced the sample's two buffers with the joined one, which is why
    // index 1 is out of range next.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(s->RemoveBufferByIndex(1), E_INVALIDARG);
    EXPECT_EQ(s->RemoveBufferByIndex(0), S_OK);
}

TEST(MfDescriptors, HandlerOffersItsTypesAndTakesOnlyThose) {
    CComPtr<IMFMediaType> offered, other;
    MFCreateMediaType(&offered);
    offered->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    offered->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
    MFSetAttributeSize(offered, MF_MT_FRAME_SIZE, 640, 480);
    MFCreateMediaType(&other);
    offered->CopyAllItems(other);
    IMFMediaType* types[] = {offered};
    CComPtr<IMFStreamDescriptor> sd;
    ASSERT_EQ(MFCreateStreamDescriptor(0, 1, types, &sd), S_OK);
    IMFStreamDescriptor* sds[] = {sd};
    CComPtr<IMFPresentationDescriptor> pd, clone;
    ASSERT_EQ(MFCreatePresentationDescriptor(1, sds, &pd), S_OK);
    ASSERT_EQ(pd->Clone(&clone), S_OK);
    BOOL selected = FALSE;
    CComPtr<IMFStreamDescriptor> got;
    ASSERT_EQ(clone->GetStreamDescriptorByIndex(0, &selected, &got), S_OK);
    // The stream is selected without a SelectStream call, and the clone carries that over.
    EXPECT_TRUE(selected);
    CComPtr<IMFMediaTypeHandler> h;
    got->GetMediaTypeHandler(&h);
    DWORD count = 0;
    h->GetMediaTypeCount(&count);
    EXPECT_EQ(count, 1u);
    CComPtr<IMFMediaType> t;
    // One past the end has its own code, by which a loop over the types knows where to stop.
    EXPECT_EQ(h->GetMediaTypeByIndex(1, &t), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(h->GetCurrentMediaType(&t), MF_E_NOT_INITIALIZED);
    EXPECT_EQ(h->SetCurrentMediaType(other), S_OK);  // an equal copy is taken
    MFSetAttributeSize(other, MF_MT_FRAME_SIZE, 640, 481);
    EXPECT_EQ(h->SetCurrentMediaType(other), MF_E_INVALIDMEDIATYPE);
    // The refused type has not disturbed the current one. It is the offered object, not the equal
    // copy that was passed in, so changing that copy had no effect.
    ASSERT_EQ(h->GetCurrentMediaType(&t), S_OK);
    EXPECT_EQ(t.p, offered.p);
}

TEST(MfStartup, CountsNestAndTheVersionIsChecked) {
    // The runner may have started the platform already, so the counts are compared with this value
    // and not with 0.
    ULONG before = MFStartupCount();
    EXPECT_EQ(MFStartup(0x1234), MF_E_BAD_STARTUP_VERSION);
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET), S_OK);
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    // Two, not three: the start with the wrong version was not counted.
    EXPECT_EQ(MFStartupCount(), before + 2);
    MFShutdown();
    MFShutdown();
    EXPECT_EQ(MFStartupCount(), before);
}

// A provider that answers with whatever the test has put in its list.
class ListedDevices final : public platform::mf::CaptureDeviceProvider {
public:
    std::vector<platform::mf::CaptureDevice> list;
    std::vector<platform::mf::CaptureDevice> devices() override { return list; }
};

TEST(MfEnumeration, ListsTheProvidersDevicesWithTheirAttributes) {
    auto provider = std::make_shared<ListedDevices>();
    int activations = 0;
    provider->list.push_back({u"HX7 Depth Camera", u"\\\\?\\usb#vid_2f5e&pid_0a80&mi_02#x",
                              [&](REFIID riid, void** out) {
                                  ++activations;
                                  CComPtr<IMFAttributes> a;
                                  MFCreateAttributes(&a, 0);
                                  // QueryInterface takes a reference for the caller before a drops
                                  // its own, so the object outlives the lambda.
                                  return a->QueryInterface(riid, out);
                              }});
    // A device without an activation function is still listed; only activating it fails, with
    // E_FAIL.
    provider->list.push_back({u"Other", u"link2", nullptr});
    auto previous = platform::mf::setCaptureDeviceProvider(provider);

    CComPtr<IMFAttributes> query;
    MFCreateAttributes(&query, 1);
    query->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    IMFActivate** sources = nullptr;
    UINT32 count = 0;
    // The refusal can be seen only while nobody in the process has started the platform.
    if (MFStartupCount() == 0) {
        EXPECT_EQ(MFEnumDeviceSources(query, &sources, &count), MF_E_PLATFORM_NOT_INITIALIZED);
    }
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_EQ(MFEnumDeviceSources(query, &sources, &count), S_OK);
    ASSERT_EQ(count, 2u);
    LPWSTR name = nullptr;
    UINT32 len = 0;
    ASSERT_EQ(sources[0]->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &name, &len), S_OK);
    EXPECT_EQ(std::u16string(name), u"HX7 Depth Camera");
    CoTaskMemFree(name);
    CComPtr<IMFAttributes> made, again;
    EXPECT_EQ(sources[0]->ActivateObject(IID_IMFAttributes, reinterpret_cast<void**>(&made)), S_OK);
    EXPECT_EQ(sources[0]->ActivateObject(IID_IMFAttributes, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(made.p, again.p);  // activated once
    EXPECT_EQ(activations, 1);
    CComPtr<IUnknown> nothing;
    EXPECT_EQ(sources[1]->ActivateObject(IID_IUnknown, reinterpret_cast<void**>(&nothing)), E_FAIL);
    // The caller owns a reference to each entry as well as the array, so both have to be released.
    for (UINT32 i = 0; i < count; ++i) sources[i]->Release();
    CoTaskMemFree(sources);

    CComPtr<IMFAttributes> audio;
    MFCreateAttributes(&audio, 1);
    audio->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, kKey);
    EXPECT_EQ(MFEnumDeviceSources(audio, &sources, &count), S_OK);
    // A source type other than video capture is an empty result and not an error.
    EXPECT_EQ(count, 0u);
    MFShutdown();
    // The provider is shared by the process, so the earlier one goes back for later tests.
    platform::mf::setCaptureDeviceProvider(previous);
}

}  // namespace
