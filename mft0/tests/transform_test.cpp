// The transform over a stand-in source transform: its results in the order of their checks, the
// modes and their types, the placeholder frames.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CMft0.h"
#include "platform/mfcapture.h"
#include "platform/mfidl.h"

using ATL::CComPtr;

namespace {

// Drives mft0::CMft0 through its COM interface and compares results, type tables and frame bytes
// with fixed expectations. Rig turns a list of Mode values into media types, puts a source
// transform over them and hangs it on the input stream's attributes; the first request for an
// input type then makes the connection. From there control follows the streaming order: list the
// output types, set one, which also picks the input type, hand in one sample, take one out.
// ProcessInput answers MF_E_NOTACCEPTING while no types are set, so that order matters. Many
// checks compare object pointers rather than contents, because the transform has to hand back the
// very objects it was given or made earlier.
struct Mode {
    GUID subtype;
    UINT32 width, height, numerator, denominator;
};

// Every call builds a new object, so two types made from the same Mode are equal in content but
// differ in pointer. The matching tests rely on that to tell the stored type from the caller's.
CComPtr<IMFMediaType> makeType(const Mode& m) {
    CComPtr<IMFMediaType> t;
    MFCreateMediaType(&t);
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->SetGUID(MF_MT_SUBTYPE, m.subtype);
    MFSetAttributeSize(t, MF_MT_FRAME_SIZE, m.width, m.height);
    MFSetAttributeRatio(t, MF_MT_FRAME_RATE, m.numerator, m.denominator);
    return t;
}

// A subtype outside the standard formats; the colour-source test expects it to be dropped from the
// outputs while it still counts as an input type.
const GUID kProprietary = MFVideoSubtypeFromFourCC(MFMakeFourCC("Y8i "));
// The two links differ in the mi_ number and the instance part after it. This one selects the
// placeholder outputs, the mi_04 one the filtered source types.
const char16_t kDepthLink[] = u"\\\\?\\usb#vid_2f5e&pid_0a80&mi_02#7&000f4241&0&0002#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";
const char16_t kColourLink[] = u"\\\\?\\usb#vid_2f5e&pid_0a80&mi_04#7&000f4241&0&0004#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";

// A transform connected to a source transform offering `modes`, as the capture pipeline connects it.
struct Rig {
    CComPtr<mft0::CMft0> mft;
    // Keeps the source types in the order of `modes`, so a test can check by pointer which one the
    // transform offered or selected.
    std::vector<CComPtr<IMFMediaType>> types;
    CComPtr<IMFMediaTypeHandler> handler;

    // With `connect` false the constructor stops just before the first type request, which leaves
    // the connection's own result for the test to see; otherwise that result is discarded here.
    Rig(const std::vector<Mode>& modes, const char16_t* link, GUID category = PINNAME_VIDEO_CAPTURE,
        bool connect = true) {
        // Attach takes over the reference the new object starts with; a plain assignment would add
        // a second one and leak the transform.
        mft.Attach(new mft0::CMft0());
        std::vector<IMFMediaType*> raw;
        for (auto& m : modes) {
            types.push_back(makeType(m));
            // `raw` only borrows: `types` owns the references. Growth of `types` moves the smart
            // pointers but not the media types themselves, so the earlier raw pointers stay valid.
            raw.push_back(types.back());
        }
        CComPtr<IMFStreamDescriptor> sd;
        MFCreateStreamDescriptor(0, DWORD(raw.size()), raw.data(), &sd);
        sd->GetMediaTypeHandler(&handler);
        CComPtr<IMFAttributes> device;
        MFCreateAttributes(&device, 1);
        // A null link leaves the attribute out altogether, which is how a test presents a device
        // without a symbolic link.
        if (link) device->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, link);
        CComPtr<IMFTransform> source;
        platform::mf::createSourceTransform(handler, device, &source);
        CComPtr<IMFAttributes> connected, input;
        MFCreateAttributes(&connected, 2);
        connected->SetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, source);
        connected->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, category);
        // Asking for the input attributes is also what creates the store, so this has to come
        // before anything can be put in it.
        mft->GetInputStreamAttributes(0, &input);
        // Must be set before the first type request: without this attribute such a request has no
        // source to reach, and GetOutputAvailableType returns MF_E_ATTRIBUTENOTFOUND.
        input->SetUnknown(MFT_CONNECTED_STREAM_ATTRIBUTE, connected);
        if (connect) {
            CComPtr<IMFMediaType> first;
            mft->GetInputAvailableType(0, 0, &first);
        }
    }
    // Collects output types from index 0 until a call returns anything but S_OK. A real failure
    // therefore looks like the end of the list, so callers check the size they get.
    std::vector<CComPtr<IMFMediaType>> outputs() {
        std::vector<CComPtr<IMFMediaType>> out;
        for (DWORD i = 0;; ++i) {
            // Declared inside the loop so that each call receives an empty pointer; reusing a
            // filled one would overwrite a reference without releasing it.
            CComPtr<IMFMediaType> t;
            if (mft->GetOutputAvailableType(0, i, &t) != S_OK) break;
            out.push_back(t);
        }
        return out;
    }
};

// `buffers` may be 0 or 2 to build samples that ProcessInput must refuse; the transform takes
// exactly one buffer per sample.
CComPtr<IMFSample> sampleOf(DWORD bytes, int buffers = 1) {
    CComPtr<IMFSample> s;
    MFCreateSample(&s);
    for (int i = 0; i < buffers; ++i) {
        CComPtr<IMFMediaBuffer> b;
        MFCreateMemoryBuffer(bytes, &b);
        // A new memory buffer has a current length of 0 whatever its capacity, so the length has
        // to be set for the sample to count as holding data.
        b->SetCurrentLength(bytes);
        s->AddBuffer(b);
    }
    return s;
}

GUID subtypeOf(IMFMediaType* t) {
    // Starts as all zeros, so a type without a subtype compares unequal to the real formats
    // instead of giving an undefined value.
    GUID g{};
    t->GetGUID(MF_MT_SUBTYPE, &g);
    return g;
}

// The 30/1 type sits at index 1, between two others, on purpose: a search that simply took the
// first or the last entry would pick 60 or 90 fps and fail the pairing test.
const std::vector<Mode> kDepthModes = {{MFVideoFormat_D16, 640, 480, 60, 1},
                                       {MFVideoFormat_D16, 640, 480, 30, 1},
                                       {MFVideoFormat_D16, 640, 480, 90, 1}};

}  // namespace

// Every call of the table with its expected result, on an unconnected and a connected transform.
TEST(Mft0Transform, ResultsInTheOrderOfTheirChecks) {
    Rig rig(kDepthModes, kDepthLink);
    IMFTransform* t = rig.mft;
    // Equal in content to source type 1, yet not among the RGB24 placeholder outputs, so it serves
    // as the type that SetOutputType must refuse as unmatched.
    CComPtr<IMFMediaType> any = makeType(kDepthModes[1]);
    DWORD a = 0, b = 0, c = 0;
    MFT_INPUT_STREAM_INFO inInfo{};
    MFT_OUTPUT_STREAM_INFO outInfo{};
    IMFMediaType* type = nullptr;
    IMFAttributes* attrs = nullptr;
    MFT_OUTPUT_DATA_BUFFER out{};
    // The braces evaluate the calls from top to bottom on one transform, and no row sets a type,
    // so the later "no type" rows stay true. Rows with several bad arguments show which check
    // comes first: ProcessInput(1, null, 1) gives E_OUTOFMEMORY for the null, with a sample it
    // gives E_FAIL for the flags, and with flags 0 it gives MF_E_INVALIDSTREAMNUMBER.
    struct Case {
        const char* call;
        HRESULT got, want;
    } cases[] = {
        {"GetStreamLimits null", t->GetStreamLimits(&a, &b, &c, nullptr), E_POINTER},
        {"GetStreamCount null", t->GetStreamCount(nullptr, &b), E_POINTER},
        {"GetStreamIDs", t->GetStreamIDs(0, nullptr, 0, nullptr), E_NOTIMPL},
        {"GetInputStreamInfo null", t->GetInputStreamInfo(1, nullptr), E_OUTOFMEMORY},
        {"GetInputStreamInfo stream 1", t->GetInputStreamInfo(1, &inInfo), MF_E_INVALIDSTREAMNUMBER},
        {"GetInputStreamInfo no type", t->GetInputStreamInfo(0, &inInfo), MF_E_TRANSFORM_TYPE_NOT_SET},
        {"GetOutputStreamInfo no type", t->GetOutputStreamInfo(0, &outInfo), MF_E_TRANSFORM_TYPE_NOT_SET},
        {"GetAttributes null", t->GetAttributes(nullptr), E_INVALIDARG},
        {"GetInputStreamAttributes stream 1", t->GetInputStreamAttributes(1, &attrs), MF_E_INVALIDSTREAMNUMBER},
        {"GetInputStreamAttributes null", t->GetInputStreamAttributes(0, nullptr), E_INVALIDARG},
        {"GetOutputStreamAttributes stream 1", t->GetOutputStreamAttributes(1, &attrs), MF_E_INVALIDSTREAMNUMBER},
        {"DeleteInputStream 1", t->DeleteInputStream(1), MF_E_INVALIDSTREAMNUMBER},
        {"DeleteInputStream 0", t->DeleteInputStream(0), E_NOTIMPL},
        {"AddInputStreams 1", t->AddInputStreams(1, &a), E_INVALIDARG},
        {"AddInputStreams 0", t->AddInputStreams(0, &a), E_NOTIMPL},
        {"GetInputAvailableType stream 1", t->GetInputAvailableType(1, 0, &type), E_FAIL},
        {"GetInputAvailableType null", t->GetInputAvailableType(0, 0, nullptr), E_INVALIDARG},
        {"GetInputAvailableType past end", t->GetInputAvailableType(0, 3, &type), MF_E_NO_MORE_TYPES},
        {"GetOutputAvailableType stream 1", t->GetOutputAvailableType(1, 0, &type), E_FAIL},
        {"GetOutputAvailableType past end", t->GetOutputAvailableType(0, 2, &type), MF_E_NO_MORE_TYPES},
        {"SetInputType null", t->SetInputType(1, nullptr, 0), E_INVALIDARG},
        {"SetInputType stream 1", t->SetInputType(1, any, 0), MF_E_INVALIDINDEX},
        {"SetOutputType stream 1", t->SetOutputType(1, any, 0), MF_E_INVALIDINDEX},
        {"SetOutputType test only", t->SetOutputType(0, nullptr, MFT_SET_TYPE_TEST_ONLY), S_OK},
        {"SetOutputType unmatched", t->SetOutputType(0, any, 0), MF_E_INVALIDMEDIATYPE},
        {"GetInputCurrentType null", t->GetInputCurrentType(1, nullptr), E_OUTOFMEMORY},
        {"GetInputCurrentType stream 1", t->GetInputCurrentType(1, &type), MF_E_INVALIDSTREAMNUMBER},
        {"GetOutputCurrentType stream 1", t->GetOutputCurrentType(1, &type), MF_E_INVALIDSTREAMNUMBER},
        {"GetOutputCurrentType unset", t->GetOutputCurrentType(0, &type), MF_E_TRANSFORM_TYPE_NOT_SET},
        {"GetInputStatus null", t->GetInputStatus(0, nullptr), E_FAIL},
        {"GetInputStatus stream 1", t->GetInputStatus(1, &a), MF_E_INVALIDSTREAMNUMBER},
        {"GetOutputStatus null", t->GetOutputStatus(nullptr), E_OUTOFMEMORY},
        {"SetOutputBounds", t->SetOutputBounds(0, 1), S_OK},
        {"ProcessEvent", t->ProcessEvent(0, nullptr), E_NOTIMPL},
        {"ProcessMessage D3D", t->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0), E_NOTIMPL},
        {"ProcessMessage begin", t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK},
        {"ProcessInput null", t->ProcessInput(1, nullptr, 1), E_OUTOFMEMORY},
        {"ProcessInput flags", t->ProcessInput(1, sampleOf(4), 1), E_FAIL},
        {"ProcessInput stream 1", t->ProcessInput(1, sampleOf(4), 0), MF_E_INVALIDSTREAMNUMBER},
        {"ProcessInput no types", t->ProcessInput(0, sampleOf(4), 0), MF_E_NOTACCEPTING},
        {"ProcessOutput flags", t->ProcessOutput(1, 1, &out, &a), E_FAIL},
        {"ProcessOutput null", t->ProcessOutput(0, 1, nullptr, &a), E_OUTOFMEMORY},
        {"ProcessOutput count 0", t->ProcessOutput(0, 0, &out, &a), E_FAIL},
        {"ProcessOutput nothing pending", t->ProcessOutput(0, 1, &out, &a), MF_E_TRANSFORM_NEED_MORE_INPUT},
    };
    // EXPECT rather than ASSERT, so one run reports every row that differs, each by its name.
    for (auto& k : cases) EXPECT_EQ(k.got, k.want) << k.call;
    // Starts at neither 0 nor 1, so the later check proves that the call wrote the value. The null
    // pointer just below is accepted with S_OK.
    long enabled = 5;
    EXPECT_EQ(rig.mft->IsPassThroughEnabled(nullptr), S_OK);
    EXPECT_EQ(rig.mft->IsPassThroughEnabled(&enabled), S_OK);
    EXPECT_EQ(enabled, 0);
    ULONG count = 7;
    // A non-null marker that is never dereferenced; it shows that GetIids really writes null for
    // an empty list. `name` below works the same way.
    IID* iids = reinterpret_cast<IID*>(1);
    TrustLevel level = FullTrust;
    HSTRING name = reinterpret_cast<HSTRING>(1);
    EXPECT_EQ(rig.mft->GetIids(&count, nullptr), E_INVALIDARG);
    EXPECT_EQ(rig.mft->GetIids(&count, &iids), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(iids, nullptr);
    EXPECT_EQ(rig.mft->GetTrustLevel(&level), S_OK);
    EXPECT_EQ(level, BaseTrust);
    EXPECT_EQ(rig.mft->GetRuntimeClassName(&name), S_OK);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(rig.mft->GetRuntimeClassName(nullptr), E_INVALIDARG);
}

TEST(Mft0Transform, AttributeStoresAreMadeOnceAndTheOutputStreamSharesTheInputOnes) {
    CComPtr<mft0::CMft0> mft;
    mft.Attach(new mft0::CMft0());
    CComPtr<IMFAttributes> out, in, again, transform;
    EXPECT_EQ(mft->GetOutputStreamAttributes(0, &out), E_INVALIDARG);  // input ones not made yet
    ASSERT_EQ(mft->GetInputStreamAttributes(0, &in), S_OK);
    ASSERT_EQ(mft->GetOutputStreamAttributes(0, &out), S_OK);
    // Both streams hand out one and the same store, so an attribute set through one is visible
    // through the other.
    EXPECT_EQ(in.p, out.p);
    ASSERT_EQ(mft->GetAttributes(&transform), S_OK);
    ASSERT_EQ(mft->GetAttributes(&again), S_OK);
    EXPECT_EQ(transform.p, again.p);
    UINT32 count = 0, value = 9;
    transform->GetCount(&count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(transform->GetUINT32(MF_TRANSFORM_ASYNC, &value), S_OK);
    // Zero marks the transform as synchronous: the caller drives it with ProcessInput and
    // ProcessOutput and waits for no events.
    EXPECT_EQ(value, 0u);
    in->GetCount(&count);
    EXPECT_EQ(count, 2u);
    // Unconnected: nothing offered and no output type taken.
    CComPtr<IMFMediaType> t;
    EXPECT_EQ(mft->GetOutputAvailableType(0, 0, &t), MF_E_ATTRIBUTENOTFOUND);  // no connected-stream attribute yet
}

TEST(Mft0Transform, PassThroughOffersEverySourceTypeAndSharesTheInputBuffer) {
    Rig rig(kDepthModes, kDepthLink);
    // Overrides the placeholder mode that this link would otherwise select, so the outputs become
    // the three source types themselves rather than two RGB24 ones.
    ASSERT_EQ(rig.mft->EnablePassThrough(), S_OK);
    auto outputs = rig.outputs();
    ASSERT_EQ(outputs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(outputs[i].p, rig.types[i].p);
    // Only the output type is set here; the transform chooses the matching input type itself. In
    // pass-through that is the same object, as the next check shows.
    ASSERT_EQ(rig.mft->SetOutputType(0, outputs[2], 0), S_OK);
    CComPtr<IMFMediaType> in;
    ASSERT_EQ(rig.mft->GetInputCurrentType(0, &in), S_OK);
    EXPECT_EQ(in.p, rig.types[2].p);

    // 64 bytes is far less than a 640x480 D16 frame of 614400 bytes; the call succeeds all the
    // same, because pass-through hands the buffer on without looking at its size.
    CComPtr<IMFSample> sample = sampleOf(64);
    sample->SetSampleTime(1234);
    sample->SetSampleDuration(333);
    ASSERT_EQ(rig.mft->ProcessInput(0, sample, 0), S_OK);
    // There is room for one pending sample. A second is refused until ProcessOutput or a flush has
    // emptied the place.
    EXPECT_EQ(rig.mft->ProcessInput(0, sample, 0), MF_E_NOTACCEPTING);
    DWORD flags = 0, status = 9;
    rig.mft->GetOutputStatus(&flags);
    EXPECT_EQ(flags, MFT_OUTPUT_STATUS_SAMPLE_READY);
    // The 7 in dwStatus and the 9 in `status` are markers: both must come back as 0, which shows
    // that the transform writes them on success.
    MFT_OUTPUT_DATA_BUFFER out{0, nullptr, 7, nullptr};
    ASSERT_EQ(rig.mft->ProcessOutput(0, 1, &out, &status), S_OK);
    CComPtr<IMFSample> produced;
    // The caller owns the sample that ProcessOutput returns, so Attach adopts it without another
    // AddRef.
    produced.Attach(out.pSample);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(out.dwStatus, 0u);
    CComPtr<IMFMediaBuffer> a, b;
    sample->GetBufferByIndex(0, &a);
    produced->GetBufferByIndex(0, &b);
    // The same buffer object on both sides: pass-through shares the data and copies nothing, so a
    // later write through either sample shows in the other.
    EXPECT_EQ(a.p, b.p);
    LONGLONG time = 0, duration = 0;
    EXPECT_EQ(produced->GetSampleTime(&time), S_OK);
    EXPECT_EQ(produced->GetSampleDuration(&duration), S_OK);
    EXPECT_EQ(time, 1234);
    EXPECT_EQ(duration, 333);
    long enabled = 0;
    rig.mft->IsPassThroughEnabled(&enabled);
    EXPECT_EQ(enabled, 1);
}

TEST(Mft0Transform, ProcessOutputConsumesThePendingSampleOnEveryPath) {
    Rig rig(kDepthModes, kDepthLink);
    rig.mft->EnablePassThrough();
    ASSERT_EQ(rig.mft->SetOutputType(0, rig.types[0], 0), S_OK);
    // Samples with no buffer and with two buffers are refused before they become pending;
    // otherwise the first ProcessInput of the loop below would fail.
    EXPECT_EQ(rig.mft->ProcessInput(0, sampleOf(8, 0), 0), E_FAIL);
    EXPECT_EQ(rig.mft->ProcessInput(0, sampleOf(8, 2), 0), MF_E_SAMPLE_HAS_TOO_MANY_BUFFERS);
    // Lives outside the loop because `out` only borrows its pointer. A sample supplied by the
    // caller is refused, since the transform provides its own.
    CComPtr<IMFSample> own = sampleOf(8);
    struct Case {
        const char* what;
        DWORD flags, count;
        bool buffers, ownSample;
        HRESULT want;
    } cases[] = {
        {"caller's own sample", 0, 1, true, true, E_NOTIMPL},
        {"flags", 1, 1, true, false, E_FAIL},
        {"null buffers", 0, 1, false, false, E_OUTOFMEMORY},
        {"count 0", 0, 0, true, false, E_FAIL},
    };
    for (auto& k : cases) {
        // Also checks the case before it: had that failed ProcessOutput left its sample pending,
        // this would return MF_E_NOTACCEPTING.
        ASSERT_EQ(rig.mft->ProcessInput(0, sampleOf(8), 0), S_OK) << k.what;
        MFT_OUTPUT_DATA_BUFFER out{0, k.ownSample ? own.p : nullptr, 0, nullptr};
        DWORD status = 0;
        EXPECT_EQ(rig.mft->ProcessOutput(k.flags, k.count, k.buffers ? &out : nullptr, &status), k.want) << k.what;
        DWORD input = 0;
        rig.mft->GetInputStatus(0, &input);
        EXPECT_EQ(input, MFT_INPUT_STATUS_ACCEPT_DATA) << k.what;
    }
    ASSERT_EQ(rig.mft->ProcessInput(0, sampleOf(8), 0), S_OK);
    // A flush drops the pending sample without producing output, after which the input accepts
    // data again.
    EXPECT_EQ(rig.mft->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
    DWORD input = 0;
    rig.mft->GetInputStatus(0, &input);
    EXPECT_EQ(input, MFT_INPUT_STATUS_ACCEPT_DATA);
}

// Mode tables: which outputs each source gives.
TEST(Mft0Modes, ColourSourceKeepsOnlyTheStandardFormatsInOrder) {
    // Of the six types, indexes 0, 3, 4 and 5 survive as outputs 0 to 3; MJPG and the proprietary
    // format at 1 and 2 are dropped. An output index is therefore not an input index.
    Rig rig({{MFVideoFormat_YUY2, 640, 480, 30, 1},
             {MFVideoFormat_MJPG, 640, 480, 30, 1},
             {kProprietary, 640, 480, 30, 1},
             {MFVideoFormat_NV12, 320, 240, 30, 1},
             {MFVideoFormat_RGB32, 320, 240, 30, 1},
             {MFVideoFormat_RGB24, 320, 240, 30, 1}},
            kColourLink);
    auto outputs = rig.outputs();
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_EQ(subtypeOf(outputs[0]), MFVideoFormat_YUY2);
    EXPECT_EQ(subtypeOf(outputs[1]), MFVideoFormat_NV12);
    EXPECT_EQ(subtypeOf(outputs[2]), MFVideoFormat_RGB32);
    EXPECT_EQ(subtypeOf(outputs[3]), MFVideoFormat_RGB24);
    // Input types are still every source type.
    CComPtr<IMFMediaType> t;
    EXPECT_EQ(rig.mft->GetInputAvailableType(0, 5, &t), S_OK);
    // A filtered-out type is refused as output.
    EXPECT_EQ(rig.mft->SetOutputType(0, rig.types[1], 0), MF_E_INVALIDMEDIATYPE);
}

TEST(Mft0Modes, PlaceholderModeFollowsTheSymbolicLinkCaseSensitively) {
    std::u16string upper = kColourLink;
    // 23 is the length of the text replaced (8 + 1 + 8 + 1 + 5), and the replacement is equally
    // long, so only the case of the letters changes. That alone turns the colour link into one
    // that selects the placeholders.
    upper.replace(upper.find(u"vid_2f5e&pid_0a80&mi_04"), 23, u"VID_2F5E&PID_0A80&MI_04");
    // The cast gives the null the same type as the other elements; a bare nullptr would stop the
    // list's element type from being deduced.
    for (const char16_t* link : {kDepthLink, upper.c_str(), static_cast<const char16_t*>(nullptr)}) {
        Rig rig({{MFVideoFormat_YUY2, 640, 480, 30, 1}}, link);
        auto outputs = rig.outputs();
        // The source offers a single YUY2 type, so a count of two RGB24 types can only come from
        // the placeholder table, not from the filter.
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_EQ(subtypeOf(outputs[0]), MFVideoFormat_RGB24);
    }
}

TEST(Mft0Modes, PlaceholderTypesPairWithTheFirstExactThirtyFramesType) {
    Rig rig(kDepthModes, kDepthLink);
    auto outputs = rig.outputs();
    ASSERT_EQ(outputs.size(), 2u);
    // `size` is the bytes of one RGB24 frame: 320 * 240 * 3 = 230400 and 640 * 480 * 3 = 921600.
    struct Want {
        UINT32 width, height, size;
    } wants[] = {{320, 240, 230400}, {640, 480, 921600}};
    for (size_t i = 0; i < 2; ++i) {
        UINT32 w = 0, h = 0, size = 0, rate = 0, n = 0, d = 0;
        MFGetAttributeSize(outputs[i], MF_MT_FRAME_SIZE, &w, &h);
        outputs[i]->GetUINT32(MF_MT_SAMPLE_SIZE, &size);
        outputs[i]->GetUINT32(MF_MT_AVG_BITRATE, &rate);
        MFGetAttributeRatio(outputs[i], MF_MT_FRAME_RATE, &n, &d);
        EXPECT_EQ(w, wants[i].width);
        EXPECT_EQ(h, wants[i].height);
        EXPECT_EQ(size, wants[i].size);
        EXPECT_EQ(rate, wants[i].size);
        EXPECT_EQ(n, 30u);
        EXPECT_EQ(d, 1u);
        EXPECT_EQ(subtypeOf(outputs[i]), MFVideoFormat_RGB24);
    }
    // A placeholder output has no counterpart with its subtype in the source, so the input type is
    // found by frame rate instead.
    ASSERT_EQ(rig.mft->SetOutputType(0, outputs[1], 0), S_OK);
    CComPtr<IMFMediaType> in;
    rig.mft->GetInputCurrentType(0, &in);
    EXPECT_EQ(in.p, rig.types[1].p);  // 30/1, after the 60 fps type
}

TEST(Mft0Modes, WithoutAnExactThirtyFramesTypeTheOutputIsRefusedAndNothingChanges) {
    // 30000/1001 is about 29.97 fps. The match needs exactly 30/1, so this rate does not pair even
    // though it is nominally thirty.
    Rig rig({{MFVideoFormat_D16, 640, 480, 30000, 1001}}, kDepthLink);
    auto outputs = rig.outputs();
    // Listing the placeholders does not depend on a partner; the missing 30/1 type only shows when
    // one of them is set.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(rig.mft->SetOutputType(0, outputs[0], 0), MF_E_INVALIDMEDIATYPE);
    CComPtr<IMFMediaType> t;
    EXPECT_EQ(rig.mft->GetInputCurrentType(0, &t), MF_E_TRANSFORM_TYPE_NOT_SET);
    EXPECT_EQ(rig.mft->GetOutputCurrentType(0, &t), MF_E_TRANSFORM_TYPE_NOT_SET);
}

TEST(Mft0Modes, AWrongCategoryFailsTheConnectionOnceAndLeavesAnEmptySourceTable) {
    // Any GUID other than the capture category would do here. `connect` is false so that the
    // constructor does not use up the one call that reports the failure.
    Rig rig(kDepthModes, kDepthLink, MFVideoFormat_YUY2, false);
    CComPtr<IMFMediaType> t;
    EXPECT_EQ(rig.mft->GetInputAvailableType(0, 0, &t), E_UNEXPECTED);
    // The connection is not tried again: the second request finds a source table that is simply
    // empty, so the error turns into the end of the list.
    EXPECT_EQ(rig.mft->GetInputAvailableType(0, 0, &t), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(rig.outputs().size(), 2u);  // the placeholder mode still offers its two
}

TEST(Mft0Modes, ModeSwitchesShareTheTwoPlaceholderTypesAndTheirPictures) {
    Rig rig(kDepthModes, kDepthLink);
    auto before = rig.outputs();
    ASSERT_EQ(rig.mft->SetOutputType(0, before[1], 0), S_OK);
    // Each round leaves the placeholder mode and enters it again, so types or pictures made per
    // switch would pile up and show in the count below.
    for (int i = 0; i < 5; ++i) {
        rig.mft->EnablePassThrough();
        rig.mft->DisablePassThrough();
    }
    // One registration per placeholder size, however often the mode was entered.
    EXPECT_EQ(rig.mft->pictureRegistrations(), 2u);
    auto after = rig.outputs();
    ASSERT_EQ(after.size(), 2u);
    // The same object as before the switches, so a caller holding a type from the earlier list can
    // still use it.
    EXPECT_EQ(after[1].p, before[1].p);
    // The output type set under the first placeholder mode still finds its picture.
    ASSERT_EQ(rig.mft->ProcessInput(0, sampleOf(16), 0), S_OK);
    MFT_OUTPUT_DATA_BUFFER out{0, nullptr, 0, nullptr};
    DWORD status = 0;
    ASSERT_EQ(rig.mft->ProcessOutput(0, 1, &out, &status), S_OK);
    // No smart pointer holds this sample, so the caller's reference is released by hand.
    out.pSample->Release();
}

// A placeholder frame: the picture's rows, bottom row first, blue-green-red.
TEST(Mft0Modes, PlaceholderFramesHoldThePictureBottomRowFirst) {
    Rig rig(kDepthModes, kDepthLink);
    auto outputs = rig.outputs();
    for (size_t i : {1u, 0u, 1u}) {  // alternating sizes reloads the picture
        // The output type may change between frames here because each round takes its sample out
        // again, so nothing is pending.
        ASSERT_EQ(rig.mft->SetOutputType(0, outputs[i], 0), S_OK);
        CComPtr<IMFSample> in = sampleOf(16);
        ASSERT_EQ(rig.mft->ProcessInput(0, in, 0), S_OK);
        MFT_OUTPUT_DATA_BUFFER out{0, nullptr, 0, nullptr};
        DWORD status = 0;
        ASSERT_EQ(rig.mft->ProcessOutput(0, 1, &out, &status), S_OK);
        CComPtr<IMFSample> produced;
        produced.Attach(out.pSample);
        CComPtr<IMFMediaBuffer> buffer;
        produced->GetBufferByIndex(0, &buffer);
        BYTE* data = nullptr;
        DWORD length = 0;
        buffer->Lock(&data, nullptr, &length);
        const UINT32 width = i == 1 ? 640 : 320, height = i == 1 ? 480 : 240;
        // Rows carry no padding: 640 * 3 = 1920 and 320 * 3 = 960 are both multiples of four
        // already, so the row stride equals width * 3.
        EXPECT_EQ(length, width * height * 3);
        // The frame is dark at the edges; the middle is the white lens centre.
        const BYTE* middle = data + (size_t(height / 2) * width + width / 2) * 3;
        // Offsets count stored rows, three bytes to a pixel. At 320x240 the middle is pixel 120 *
        // 320 + 160 = 38560, byte 115680, well inside the centre disc; byte 0 lies in the dark
        // frame.
        EXPECT_EQ(middle[0], 230);
        EXPECT_EQ(data[0], 40);
        // The background brightens towards the bottom: the first row stored is the brightest.
        const BYTE* low = data + (size_t(20) * width + 20) * 3;
        // Both points lie 20 pixels in from the left and from their edge, clear of the frame,
        // which is 12 pixels wide at the larger size, and of the ring. With the drawing tool's
        // formula at height 240, `low` is picture row 219, 96 + 64 * 219 / 240 = 154, and `high`
        // is row 20, giving 101. A frame stored top row first would reverse the comparison.
        const BYTE* high = data + (size_t(height - 21) * width + 20) * 3;
        EXPECT_GT(low[0], high[0]);
        // The background is grey, so its channels are equal; a read that slipped into the coloured
        // ring would break this.
        EXPECT_EQ(low[0], low[1]);
        buffer->Unlock();
    }
}

// Type matching: S_OK, or S_FALSE with major type, format type and format data equal; a failing
// comparison ends the search.
TEST(Mft0Matching, IsEqualDecidesAndAFailureEndsTheSearch) {
    Rig rig(kDepthModes, kDepthLink);
    // A separate object equal to source type 1, to which a blob is then added so that the
    // comparison is no longer a full match.
    CComPtr<IMFMediaType> userData = makeType(kDepthModes[1]);
    const UINT8 bytes[] = {9};
    userData->SetBlob(MF_MT_USER_DATA, bytes, 1);
    EXPECT_EQ(rig.mft->SetInputType(0, userData, 0), S_OK);  // only the user data differs
    CComPtr<IMFMediaType> in;
    rig.mft->GetInputCurrentType(0, &in);
    EXPECT_EQ(in.p, rig.types[1].p);  // the stored object, not the caller's
    // Without a major type the comparison itself fails instead of reporting a difference, and the
    // caller sees MF_E_INVALIDMEDIATYPE.
    CComPtr<IMFMediaType> noMajor;
    MFCreateMediaType(&noMajor);
    noMajor->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_D16);
    EXPECT_EQ(rig.mft->SetInputType(0, noMajor, 0), MF_E_INVALIDMEDIATYPE);
    // Subtype and rate agree with source type 1 but the frame size does not, so the format data
    // differs and no entry matches. The test-only flag does not skip the search for an input type.
    CComPtr<IMFMediaType> other = makeType({MFVideoFormat_D16, 320, 240, 30, 1});
    EXPECT_EQ(rig.mft->SetInputType(0, other, MFT_SET_TYPE_TEST_ONLY), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(rig.mft->SetInputType(0, rig.types[0], MFT_SET_TYPE_TEST_ONLY), S_OK);
    // Empties the pointer before its address is passed again; otherwise the reference it holds
    // would be lost.
    in.Release();
    rig.mft->GetInputCurrentType(0, &in);
    EXPECT_EQ(in.p, rig.types[1].p);  // a test-only call changes nothing
}
