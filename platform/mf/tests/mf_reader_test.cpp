// The asynchronous source reader over a capture source that the test feeds by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfreadwrite.h"

using ATL::CComPtr;

namespace {

// Drives the source reader with a hand-fed capture source and checks what arrives at its callback.
// A test calls push on HandSource, which hands the frame to the sink the reader registered through
// StartCapture; the reader then answers a pending ReadSample by calling Recorder on its own
// thread. Tests therefore wait on Recorder before they look at its records. The MfReader fixture
// starts the platform and makes one source and one recorder for each test, and open connects them
// through a reader.
class HandSource final : public platform::com::Object<IMFMediaSource, IHXCaptureSource> {
public:
    HandSource() {
        CComPtr<IMFMediaType> t;
        MFCreateMediaType(&t);
        t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
        MFSetAttributeSize(t, MF_MT_FRAME_SIZE, 4, 2);
        // The very object offered in the descriptor is kept, so that open can ask the reader for
        // exactly this type.
        type = t;
        IMFMediaType* types[] = {t};
        CComPtr<IMFStreamDescriptor> sd;
        MFCreateStreamDescriptor(0, 1, types, &sd);
        IMFStreamDescriptor* sds[] = {sd};
        MFCreatePresentationDescriptor(1, sds, &pd);
    }
    HRESULT GetCharacteristics(DWORD* c) override {
        *c = MFMEDIASOURCE_IS_LIVE;
        return S_OK;
    }
    // Each caller gets its own copy, so selecting streams on it leaves pd as it is.
    HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor** out) override { return pd->Clone(out); }
    HRESULT Stop() override { return S_OK; }
    HRESULT Shutdown() override {
        std::lock_guard lock(mutex);
        ++shutdowns;
        return S_OK;
    }
    HRESULT StartCapture(IHXCaptureSink* s) override {
        std::lock_guard lock(mutex);
        sink = s;
        ++starts;
        return S_OK;
    }
    HRESULT StopCapture() override {
        std::lock_guard lock(mutex);
        // Drops the reference to the reader's side; a push after this fails its assertion.
        sink = nullptr;
        return S_OK;
    }
    // Pushes one frame numbered n (or a failure without a sample).
    void push(int n, HRESULT status = S_OK) {
        CComPtr<IHXCaptureSink> s;
        {
            // The sink is copied under the lock and called outside it. A sink that called
            // StopCapture from within its callback would otherwise wait on a mutex its own thread
            // holds.
            std::lock_guard lock(mutex);
            s = sink;
        }
        ASSERT_TRUE(s);
        if (FAILED(status)) return s->OnCaptureSample(status, MF_SOURCE_READERF_ERROR, 0, nullptr);
        CComPtr<IMFSample> sample;
        MFCreateSample(&sample);
        // The frame number doubles as the sample's time, so a test can recognise frames by their
        // timestamps.
        sample->SetSampleTime(n);
        s->OnCaptureSample(S_OK, 0, n, sample);
    }

    CComPtr<IMFMediaType> type;
    CComPtr<IMFPresentationDescriptor> pd;
    std::mutex mutex;
    CComPtr<IHXCaptureSink> sink;
    int starts = 0, shutdowns = 0;
};

// Records what the reader delivers; optionally asks again from inside the callback.
class Recorder final : public platform::com::Object<IMFSourceReaderCallback> {
public:
    HRESULT OnReadSample(HRESULT status, DWORD, DWORD, LONGLONG timestamp, IMFSample* sample) override {
        std::lock_guard lock(mutex);
        statuses.push_back(status);
        // A delivery without a sample is recorded as -1, which keeps times and statuses the same
        // length.
        times.push_back(sample ? timestamp : -1);
        threads.push_back(std::this_thread::get_id());
        // The request goes out with the mutex held, so the answer must not come from inside
        // ReadSample: it would lock the same mutex again.
        if (again && reader) lastRequest = reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr);
        // This may be the last reference to the reader, so nothing after it touches the reader.
        if (dropReader) reader.Release();
        changed.notify_all();
        return S_OK;
    }
    HRESULT OnFlush(DWORD) override {
        std::lock_guard lock(mutex);
        ++flushes;
        changed.notify_all();
        return S_OK;
    }
    HRESULT OnEvent(DWORD, IMFMediaEvent*) override { return S_OK; }

    // Waits for totals since the start of the test, not for new arrivals, and returns false after
    // five seconds.
    bool waitFor(size_t samples, int flushCount = 0) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5),
                                [&] { return times.size() >= samples && flushes >= flushCount; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HRESULT> statuses;
    std::vector<LONGLONG> times;
    std::vector<std::thread::id> threads;
    int flushes = 0;
    bool again = false, dropReader = false;
    HRESULT lastRequest = S_OK;
    CComPtr<IMFSourceReader> reader;
};

// Gives each test a started platform and a fresh source and recorder, so the counts begin at 0.
class MfReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
        // Attach takes the pointer without adding a reference, so the one from creation belongs to
        // the fixture.
        source.Attach(new HandSource());
        recorder.Attach(new Recorder());
    }
    void TearDown() override { MFShutdown(); }

    CComPtr<IMFSourceReader> open(bool keepSource = true) {
        CComPtr<IMFAttributes> a;
        MFCreateAttributes(&a, 3);
        a->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, static_cast<IMFSourceReaderCallback*>(recorder.p));
        // With this attribute the reader leaves the source running when it goes; without it the
        // source is shut down.
        if (keepSource) a->SetUINT32(MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN, 1);
        CComPtr<IMFSourceReader> r;
        EXPECT_EQ(MFCreateSourceReaderFromMediaSource(static_cast<IMFMediaSource*>(source.p), a, &r), S_OK);
        if (r) {
            EXPECT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, source->type), S_OK);
        }
        return r;
    }
    HRESULT read(IMFSourceReader* r) {
        return r->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr);
    }

    CComPtr<HandSource> source;
    CComPtr<Recorder> recorder;
};

TEST_F(MfReader, OneRequestOutstandingAnsweredOnTheReadersThread) {
    auto r = open();
    ASSERT_EQ(read(r), S_OK);
    // The first request is still unanswered, and a stream takes one at a time.
    EXPECT_EQ(read(r), MF_E_NOTACCEPTING);
    source->push(1);
    ASSERT_TRUE(recorder->waitFor(1));
    EXPECT_NE(recorder->threads[0], std::this_thread::get_id());
    EXPECT_EQ(recorder->times[0], 1);
    source->push(2);  // queued until the next request
    ASSERT_EQ(read(r), S_OK);
    ASSERT_TRUE(recorder->waitFor(2));
    EXPECT_EQ(recorder->times[1], 2);
    // Two requests, but the capture was started only once.
    EXPECT_EQ(source->starts, 1);
}

TEST_F(MfReader, RequestsIssuedFromInsideTheCallbackKeepTheLoopGoing) {
    auto r = open();
    recorder->reader = r;
    recorder->again = true;
    ASSERT_EQ(read(r), S_OK);
    // Frame 1 answers the request above; each callback then asks for the next frame, so five
    // pushes need no further read here.
    for (int i = 1; i <= 5; ++i) source->push(i);
    ASSERT_TRUE(recorder->waitFor(5));
    EXPECT_EQ(recorder->times, (std::vector<LONGLONG>{1, 2, 3, 4, 5}));
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->lastRequest, S_OK);
    recorder->again = false;
    // The recorder holds the reader and the reader holds the recorder as its callback; dropping
    // this end breaks the circle.
    recorder->reader.Release();
}

TEST_F(MfReader, FlushDropsQueuedSamplesAndTheRequestThenCallsOnFlush) {
    auto r = open();
    ASSERT_EQ(read(r), S_OK);
    source->push(1);
    ASSERT_TRUE(recorder->waitFor(1));
    source->push(2);
    source->push(3);
    // Frame 1 has used up the only request, so frames 2 and 3 are waiting in the queue when the
    // flush comes.
    ASSERT_EQ(r->Flush(MF_SOURCE_READER_ALL_STREAMS), S_OK);
    ASSERT_TRUE(recorder->waitFor(1, 1));
    source->push(4);
    ASSERT_EQ(read(r), S_OK);
    ASSERT_TRUE(recorder->waitFor(2, 1));
    // The second delivery is frame 4, which shows that 2 and 3 are gone.
    EXPECT_EQ(recorder->times[1], 4);
}

TEST_F(MfReader, ADeviceErrorIsDeliveredAndLaterRequestsFail) {
    auto r = open();
    ASSERT_EQ(read(r), S_OK);
    source->push(0, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
    ASSERT_TRUE(recorder->waitFor(1));
    EXPECT_EQ(recorder->statuses[0], MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
    EXPECT_EQ(recorder->times[0], -1);
    // The error sticks: the new request fails at once with the same code instead of waiting for a
    // frame.
    EXPECT_EQ(read(r), MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
}

TEST_F(MfReader, TheLastReferenceMayGoInsideTheCallback) {
    {
        auto r = open();
        recorder->reader = r;
        recorder->dropReader = true;
        // When r goes out of scope, the recorder holds the reference that the callback will drop.
        ASSERT_EQ(read(r), S_OK);
    }
    source->push(1);
    ASSERT_TRUE(recorder->waitFor(1));
    std::lock_guard lock(source->mutex);
    EXPECT_FALSE(source->sink);  // capture stopped with the reader
}

TEST_F(MfReader, TheSourceIsShutDownUnlessKept) {
    open(true).Release();
    EXPECT_EQ(source->shutdowns, 0);
    // The same source serves a second reader, so the count goes from 0 to 1 through this one
    // alone.
    open(false).Release();
    EXPECT_EQ(source->shutdowns, 1);
}

TEST_F(MfReader, RefusesWhatThisPlatformDoesNotOffer) {
    CComPtr<IMFSourceReader> r;
    EXPECT_EQ(MFCreateSourceReaderFromMediaSource(static_cast<IMFMediaSource*>(source.p), nullptr, &r), E_NOTIMPL);
    auto reader = open();
    DWORD flags = 0;
    // Results come through the callback, so a request that passes an output pointer is refused.
    EXPECT_EQ(reader->ReadSample(0, 0, nullptr, &flags, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(read(reader.p) , S_OK);
    // A request is already outstanding, yet the bad stream number is what gets reported.
    EXPECT_EQ(reader->ReadSample(3, 0, nullptr, nullptr, nullptr, nullptr), MF_E_INVALIDSTREAMNUMBER);
    CComPtr<IMFSourceReaderEx> ex;
    ASSERT_EQ(reader.QueryInterface(&ex), S_OK);
    CComPtr<IMFTransform> t;
    EXPECT_EQ(ex->GetTransformForStream(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &t), MF_E_INVALIDINDEX);
    CComPtr<IMFMediaType> bad;
    MFCreateMediaType(&bad);
    source->type->CopyAllItems(bad);
    MFSetAttributeSize(bad, MF_MT_FRAME_SIZE, 8, 8);
    // The 8 by 8 size matches no offered type; the source has only 4 by 2.
    EXPECT_EQ(reader->SetCurrentMediaType(0, nullptr, bad), MF_E_INVALIDMEDIATYPE);
}

}  // namespace
