// The device wrapper against the real stack: the service program on the simulated camera, the
// wrapper's own session loading the real client camera module (from the service's folder or from
// private dispatch entries) and the projection module, the service COM client underneath.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "capture_logger.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/winrt_threading.h"
#include "sourceprovider/DeviceWrapper.h"

namespace fs = std::filesystem;
using namespace TavrixCam;
using ABI::Windows::Devices::Perception::Provider::IKnownPerceptionFrameKindStatics;
using ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Unknown;
using platform::winrt::HString;

namespace {

constexpr auto kGuard = std::chrono::seconds(30);  // bounds only a broken service

// Asks the platform's statics for the kind's name, so the tests pass the same strings an
// application would.
HString Kind(HRESULT (IKnownPerceptionFrameKindStatics::*getter)(HSTRING*)) {
    return KnownText<IKnownPerceptionFrameKindStatics>(kFrameKindClass, getter);
}

// The default covers the two-byte formats used here, Gray16 and Yuy2. A format with another size,
// such as planar Nv12, needs a case of its own before a test uses it.
int BytesPerPixel(BitmapPixelFormat format) {
    switch (format) {
        case ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Gray8: return 1;
        case ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Bgra8: return 4;
        default: return 2;
    }
}

// A second SDK application (sp_sdk_client) streaming until its input closes.
class SdkClient {
public:
    // Two pipes join the processes: the child reads its standard input from the first and writes
    // its output to the second. If a pipe can't be made, pid_ stays 0 and Stop returns -1.
    SdkClient(int priority, int streams, int index = 0) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        // The child must close its copy of the input's write end; while it held one itself,
        // closing the parent's end would never give it end of file.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            const std::string p = std::to_string(priority), s = std::to_string(streams), i = std::to_string(index);
            ::execl(HX_SP_SDK_CLIENT, HX_SP_SDK_CLIENT, p.c_str(), s.c_str(), i.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    // Calling Stop again after a test already did so is harmless, because pid_ is 0 by then.
    ~SdkClient() { Stop(); }
    // Waits for its "streaming" line.
    bool Streaming() {
        // Collects the output across reads, since a pipe may deliver the line in pieces.
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (said.find("streaming\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{output_, POLLIN, 0};
            // Waits in slices of one second, so the deadline is looked at even when nothing
            // arrives; a timeout and an interrupted poll are both simply tried again.
            if (::poll(&fd, 1, 1000) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            // End of file means the client left before it said the line, so there is no point in
            // waiting for the deadline.
            if (n <= 0) return false;
            said.append(buffer, static_cast<size_t>(n));
        }
        return said.find("streaming\n") != std::string::npos;
    }
    // Closing the input is the request to stop, so it must come before waitpid, which would
    // otherwise wait for a client that is still reading. Returns the exit code, or -1 when no
    // client was started or a signal ended it.
    int Stop() {
        if (pid_ <= 0) return -1;
        ::close(input_);
        ::close(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Marks the child as collected, so a second call neither closes reused descriptor numbers
        // nor waits for a foreign process.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = 0;
    int input_ = -1, output_ = -1;
};

// Runs the wrapper against a real service process in a sandbox per test. Connected and Start bring
// a stream up and Read takes images from it; wrappers_ shares ownership of each connected wrapper,
// so that TearDown can release them while the service and the folders still exist.
class DeviceWrapperService : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of its own for each test: a service of an earlier test that is still exiting
        // works in the folder it was given, never in this one.
        sandbox_.emplace("sp_wrapper_service_XXXXXX");
        ASSERT_TRUE(sandbox_->ok());
        ASSERT_EQ(hxtest::ServiceSandbox::Install(), 0);
        // The modules' folder under an installer's name, and the projection module from a dispatch
        // entry there, as the installer registers it.
        fs::create_directories(sandbox_->dir() / "Quorin");
        fs::permissions(sandbox_->dir() / "Quorin", fs::perms(0755));
        modules_ = sandbox_->dir() / "Quorin/TQKIV";
        // The real module folder is only linked, so paths go through the installer's folder name
        // without copying a file.
        fs::create_directory_symlink(HX_MODULE_FOLDER, modules_);
        Dispatch(u"projection", {{u"group", 0x10}}, (modules_ / "libkztprojection.so").string());
        colour_ = Kind(&IKnownPerceptionFrameKindStatics::get_Color);
        depth_ = Kind(&IKnownPerceptionFrameKindStatics::get_Depth);
        infrared_ = Kind(&IKnownPerceptionFrameKindStatics::get_Infrared);
    }
    // The order matters: wrappers first, then the work items they left, then the service they
    // talked to, and last the sandbox folder.
    void TearDown() override {
        // Shows the captured log only for a failed test, and only from level 10000 up, though the
        // scope records from 5000.
        if (HasFailure())
            for (const auto& r : log_.logger.Snapshot())
                if (r.level >= 10000) std::fprintf(stderr, "  log %d: %s\n", r.level, r.message.c_str());
        wrappers_.clear();
        platform::winrt::WaitThreadPoolIdle();
        if (const pid_t pid = hxtest::ServicePid(); pid > 0) {
            // A service that doesn't stop on request is killed, because the wait that follows
            // needs the process to end.
            if (hxtest::ServiceSandbox::Stop() != 0) ::kill(pid, SIGKILL);
            hxtest::WaitGone(pid);  // the next test starts with no service of this one left
        }
        sandbox_.reset();
    }

    // Writes one dispatch entry under the private registry: the given numbers, the friendly name
    // and the module's path. Writing to an existing key replaces these values and leaves any
    // others in place, so a caller that reuses a name should delete the key first.
    static void Dispatch(const std::u16string& sub, std::initializer_list<std::pair<const char16_t*, uint32_t>> numbers,
                         const std::string& path) {
        HKEY key = nullptr;
        const std::u16string name = u"Software\\Quorin\\TQSDK\\v8\\Dispatch\\" + sub;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        for (const auto& [value, number] : numbers)
            RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
        // The module's own name: the session matches a dispatch entry to its table by id or name.
        const std::u16string friendly = u"Quorin(R) Tavrix(TM) Morvane M710";
        // Registry strings are sized in bytes with the terminating zero: n UTF-16 units take (n +
        // 1) * 2.
        RegSetValueExW(key, u"friendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(friendly.c_str()),
                       static_cast<DWORD>((friendly.size() + 1) * 2));
        const std::u16string file = platform::toUtf16(path);
        RegSetValueExW(key, u"path", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                       static_cast<DWORD>((file.size() + 1) * 2));
        RegCloseKey(key);
    }

    // The second reference in wrappers_ keeps the wrapper alive until TearDown, even when a test
    // drops its own. A failed connection is recorded, but the wrapper is returned all the same.
    std::shared_ptr<DeviceWrapperBase> Connected() {
        auto wrapper = std::make_shared<M710DeviceWrapper>();
        EXPECT_TRUE(wrapper->ConnectToCamera());
        wrappers_.push_back(wrapper);
        return wrapper;
    }
    // The camera's first offered profile of the frame kind (of `format` when given), with its
    // options, started on the wrapper.
    ATL::CComPtr<VideoSourceDescription> Start(DeviceWrapperBase& w, const HString& kind,
                                               BitmapPixelFormat format = BitmapPixelFormat_Unknown) {
        // The stream type comes from the wrapper, since the same kind can map to another stream on
        // another camera model.
        const KZTCapture::StreamType type = w.StreamTypeOf(kind.Get());
        KZTCapture::Device::StreamProfileSet set{};
        // The index runs until the query fails, which marks the end of the offered profiles; this
        // ends the loop when no format matches.
        for (int32_t i = 0; w.Device()->QueryStreamProfileSet(type, i, &set) >= 0; ++i) {
            const StreamProfile& p = DeviceWrapperBase::Entry(set, type);
            if (format != BitmapPixelFormat_Unknown && ToBitmapPixelFormat(static_cast<uint32_t>(p.format)) != format) continue;
            ATL::CComPtr<VideoSourceDescription> d = ToVideoSourceDescription(p);
            // The conversion leaves the options at 0, so they are copied by hand; otherwise the
            // start would ask for a different profile than the one found.
            d->put_ProfileOptions(p.options);
            bool changed = false;
            EXPECT_TRUE(w.StartStream(kind.Get(), d, &changed));
            EXPECT_FALSE(changed);
            // Hands back the wrapper's own current profile instead of the requested one, so the
            // tests size their buffers by what the wrapper says is streaming.
            return w.GetCurrentProfile(kind.Get());
        }
        ADD_FAILURE() << "no profile of format " << format;
        return nullptr;
    }
    // A read; one that timed out (a loaded machine, a sanitizer build) is tried again a few times.
    int32_t Read(DeviceWrapperBase& w, const HString& kind, VideoSourceDescription& d, std::vector<uint8_t>& buffer,
                 int32_t stride, int64_t* stamp = nullptr) {
        // Starts with the one status that is retried, so that the loop runs at least once. Success
        // or any other error comes back at once, and ten misses in a row return the miss itself.
        int32_t status = ISOURCE_STATUS_IMAGE_NOT_AVAILABLE;
        for (int i = 0; i < 10 && status == ISOURCE_STATUS_IMAGE_NOT_AVAILABLE; ++i)
            status = w.ReadImage(kind.Get(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                 static_cast<BitmapPixelFormat>(d.Format()), d.Height(), d.Width(), stride, stamp);
        return status;
    }
    // Whether the service lists the camera, asked through a session of the test's own (30 s guard).
    static bool WaitCameraListed() {
        // A session separate from the wrapper's, so the wait neither uses nor changes the state
        // under test.
        KZTSession* session = nullptr;
        if (KZTSession_Create(&session) < 0) return false;
        void* made = nullptr;
        bool listed = false;
        if (session->CreateImpl(nullptr, KZTFourCC("HX7C"), KZTCapture::CUID, &made) >= 0 && made) {
            auto* capture = static_cast<KZTCapture*>(made);
            const auto deadline = std::chrono::steady_clock::now() + kGuard;
            // Asks every 20 ms through the same capture object. The assignment in the condition
            // keeps the last answer, so running into the deadline returns false.
            while (!(listed = capture->QueryDeviceCount() > 0) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The capture object was made by the session and is released before it.
            capture->Release();
        }
        session->Release();
        return listed;
    }
    // Compares whole messages, not parts, over what was captured since the scope began or was last
    // cleared.
    bool Logged(const std::string& message) {
        for (const auto& r : log_.logger.Snapshot())
            if (r.message == message) return true;
        return false;
    }

    // Declared first, so it is constructed before the other members and destroyed after them, and
    // can record what they log.
    sourceprovider_test::CaptureScope log_{5000};
    std::optional<hxtest::ServiceSandbox> sandbox_;
    fs::path modules_;
    std::vector<std::shared_ptr<DeviceWrapperBase>> wrappers_;
    HString colour_, depth_, infrared_;
};

// Each of the three streams is read into buffers that fit exactly, fall short, are padded or are
// too large. The 0xEE fill then shows which bytes the wrapper wrote.
TEST_F(DeviceWrapperService, ConnectsStreamsAndReadsEveryStreamIntoBuffersOfEverySize) {
    ASSERT_EQ(hxtest::ServiceSandbox::Start(), 0);
    std::shared_ptr<DeviceWrapperBase> w = Connected();
    ASSERT_NE(w->Device(), nullptr);
    EXPECT_EQ(w->DeviceModel(), KZTCapture::DEVICE_MODEL_M710);
    // kind refers to the fixture's own string, which is what lets the address comparison further
    // down recognise the depth row.
    struct Stream {
        const HString& kind;
        BitmapPixelFormat format;
    } streams[] = {{depth_, ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Gray16},
                   {colour_, ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Yuy2},
                   {infrared_, ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Gray8}};
    for (const Stream& s : streams) {
        SCOPED_TRACE(platform::toUtf8(s.kind.View()));
        ATL::CComPtr<VideoSourceDescription> d = Start(*w, s.kind, s.format);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Format(), static_cast<UINT32>(s.format));
        const int32_t bpp = BytesPerPixel(s.format);
        const int32_t row = d->Width() * bpp;
        // The capacity needed is stride * (height - 1) + row, since the last row needs no padding.
        // For 640x480 at two bytes a pixel the row is 1280 and a packed image 614400 bytes. With a
        // stride of 1344 it takes 1344 * 479 + 1280 = 645056, so the packed capacity is refused
        // with -1.
        struct Case {
            const char* name;
            int32_t stride;
            int64_t capacity;
            int32_t status;
        } cases[] = {
            {"exact", row, int64_t(row) * d->Height(), 0},
            {"one byte short", row, int64_t(row) * d->Height() - 1, -1},
            {"padded stride", row + 64, int64_t(row + 64) * (d->Height() - 1) + row, 0},
            {"padded stride, packed capacity", row + 64, int64_t(row) * d->Height(), -1},
            {"too large", row, int64_t(row) * d->Height() * 2, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Exactly the capacity, so AddressSanitizer sees a write past it.
            std::vector<uint8_t> buffer(static_cast<size_t>(c.capacity), 0xEE);
            int64_t stamp = 0;
            EXPECT_EQ(Read(*w, s.kind, *d, buffer, c.stride, &stamp), c.status);
            if (c.status == 0) {
                EXPECT_GT(stamp, 0);
                // For a padded stride, the gap after each row must still hold the fill. The last
                // row is left out because the buffer ends with its pixels; a packed stride has no
                // gaps, and the loop doesn't start.
                for (int32_t y = 0; c.stride > row && y + 1 < d->Height(); ++y) {
                    ASSERT_TRUE(std::all_of(buffer.begin() + int64_t(y) * c.stride + row, buffer.begin() + int64_t(y + 1) * c.stride,
                                            [](uint8_t b) { return b == 0xEE; }));
                }
            } else {
                // A refused read must leave the whole buffer alone, not stop halfway through the
                // copy.
                EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
            }
        }
        // A destination of another size is refused before the image is touched.
        std::vector<uint8_t> other(static_cast<size_t>((d->Width() + 12) * bpp) * d->Height());
        int32_t status = ISOURCE_STATUS_IMAGE_NOT_AVAILABLE;
        for (int i = 0; i < 10 && status == ISOURCE_STATUS_IMAGE_NOT_AVAILABLE; ++i)
            status = w->ReadImage(s.kind.Get(), other.data(), static_cast<uint32_t>(other.size()), s.format, d->Height(),
                                  d->Width() + 12, (d->Width() + 12) * bpp, nullptr);
        EXPECT_EQ(status, -1);
        if (&s.kind == &depth_) {
            // While depth streams: the projection module's own projection for each query (the
            // stereo camera's answers only for a rectified platform camera), and the service's blob.
            _CalibrationData calibration{};
            w->QueryCalibrationData(depth_.Get(), &calibration);
            // The calibration values are not checked; the absence of this line shows that a
            // projection was obtained.
            EXPECT_FALSE(Logged("Proj is NULL - return !"));
            EXPECT_GT(w->QuerySerializedProjection().View().size(), 1000u);
        }
        // Stops this stream before the next kind starts, so the streams are tested one at a time.
        w->StopStream(s.kind.Get());
    }

}

TEST_F(DeviceWrapperService, AKilledServiceEndsReadsAndAfterItsRestartReadsResumeWithoutACameraLoss) {
    ASSERT_EQ(hxtest::ServiceSandbox::Start(), 0);
    std::shared_ptr<DeviceWrapperBase> w = Connected();
    // Counts calls of the camera-lost callback, the only one registered; it has to stay at 0 over
    // the kill and the restart.
    int lost = 0;
    SourceCallbacks depth{nullptr, nullptr, nullptr, [&] { ++lost; }, nullptr};
    w->RegisterSourceCallbacks(depth_.Get(), &depth);
    ATL::CComPtr<VideoSourceDescription> d = Start(*w, depth_);
    std::vector<uint8_t> buffer(static_cast<size_t>(d->Width() * 2 * d->Height()));
    ASSERT_EQ(Read(*w, depth_, *d, buffer, d->Width() * 2), 0);

    hxtest::KillAndWait(hxtest::ServicePid());
    int32_t status = 0;
    // The first reads after the kill may still end in another way, so up to five are allowed
    // before -2, the status for a source that is not available.
    for (int i = 0; i < 5 && status != -2; ++i) status = Read(*w, depth_, *d, buffer, d->Width() * 2);
    EXPECT_EQ(status, -2);

    ASSERT_EQ(hxtest::ServiceSandbox::Start(), 0);
    // A running service lists its camera a moment later; until then a restart check finds it gone.
    ASSERT_TRUE(WaitCameraListed());
    // Called by hand, as this test has no status watcher to report the restart.
    w->ReinitializeDueToServiceRestart();
    // Any non-zero start value gets the loop going; reads may fail at first while the stream comes
    // back.
    status = -1;
    for (int i = 0; i < 10 && status != 0; ++i) status = Read(*w, depth_, *d, buffer, d->Width() * 2);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(w->IsConnected());
}

TEST_F(DeviceWrapperService, TwoWrappersInOneProcessStreamSideBySide) {
    ASSERT_EQ(hxtest::ServiceSandbox::Start(), 0);
    std::shared_ptr<DeviceWrapperBase> a = Connected();
    std::shared_ptr<DeviceWrapperBase> b = Connected();
    ATL::CComPtr<VideoSourceDescription> da = Start(*a, depth_);
    ATL::CComPtr<VideoSourceDescription> db = Start(*b, depth_);
    // One size serves both buffers, because both wrappers start the first depth profile offered.
    std::vector<uint8_t> ba(static_cast<size_t>(da->Width() * 2 * da->Height())), bb(ba.size());
    // Each thread uses its own wrapper, description and buffer, so the two share nothing in the
    // test itself. The join comes before the first wrapper is released.
    std::thread other([&] {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Read(*b, depth_, *db, bb, db->Width() * 2), 0);
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Read(*a, depth_, *da, ba, da->Width() * 2), 0);
    other.join();
    // Connected stored the first wrapper at the front of the list, so both this reference and a
    // must go before it is destroyed. The reads after that show that the second wrapper doesn't
    // depend on it.
    wrappers_.erase(wrappers_.begin());
    a.reset();
    platform::winrt::WaitThreadPoolIdle();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(*b, depth_, *db, bb, db->Width() * 2), 0);
}

TEST_F(DeviceWrapperService, TheAvailableProfilesFollowASecondSdkClient) {
    ASSERT_EQ(hxtest::ServiceSandbox::Start(), 0);
    std::shared_ptr<DeviceWrapperBase> w = Connected();
    std::mutex mutex;
    std::condition_variable heard;
    std::vector<UINT32> sizes;
    // The subscriber records only the size of each list it is given, under the lock, because it
    // runs on another thread than the test.
    ASSERT_TRUE(w->SubscribeToAvailableProfilesChangedEvent(
        colour_.Get(), [&](ABI::Windows::Foundation::Collections::IVector<IVideoSourceDescription*>* v) {
            UINT32 size = 0;
            v->get_Size(&size);
            std::lock_guard lock(mutex);
            sizes.push_back(size);
            heard.notify_all();
        }));
    // The sizes heard so far, once at least `count` were heard (the subscriber runs on work items).
    auto waitFor = [&](size_t count) {
        // On timeout this returns whatever was heard, so callers check the length before they
        // index, or use at(), which throws and fails the test.
        std::unique_lock lock(mutex);
        heard.wait_for(lock, kGuard, [&] { return sizes.size() >= count; });
        return sizes;
    };
    // The first report comes without any change on the camera and gives the full count that later
    // ones are compared with.
    const UINT32 all = waitFor(1).at(0);
    ASSERT_GT(all, 1u);
    UINT32 narrowed = 0;
    {
        SdkClient client(4, KZTCapture::STREAM_TYPE_COLOR);
        ASSERT_TRUE(client.Streaming());
        const std::vector<UINT32> streaming = waitFor(2);
        ASSERT_GE(streaming.size(), 2u) << "no change heard while another client streams";
        narrowed = streaming[1];
        EXPECT_LT(narrowed, all);
        EXPECT_EQ(client.Stop(), 0);
    }
    const std::vector<UINT32> after = waitFor(3);
    ASSERT_GE(after.size(), 3u) << "no change heard after it stopped";
    EXPECT_EQ(after.back(), all);
    EXPECT_TRUE(Logged("Changes in available profiles for stream type Color. Had: " + std::to_string(all) +
                       ", now: " + std::to_string(narrowed)));
}

// Another client takes the colour stream with another profile at a higher priority: the wrapper's
// reads end with a status (the configuration changed, or the source gone), never a hang.
TEST_F(DeviceWrapperService, ASecondClientTakingTheStreamAtAHigherPriorityEndsTheReadsWithAStatus) {
    ASSERT_EQ(hxtest::ServiceSandbox::Start(), 0);
    std::shared_ptr<DeviceWrapperBase> w = Connected();
    ATL::CComPtr<VideoSourceDescription> d = Start(*w, colour_);
    ASSERT_TRUE(d);
    std::vector<uint8_t> buffer(static_cast<size_t>(d->Width() * 2) * d->Height());
    ASSERT_EQ(Read(*w, colour_, *d, buffer, d->Width() * 2), 0);
    SdkClient client(4, KZTCapture::STREAM_TYPE_COLOR, 3);
    ASSERT_TRUE(client.Streaming());
    int32_t status = 0;
    // Stops at the first status other than 0. Read has already retried missing images, so a -3
    // that gets through means ten misses in a row, and the check below doesn't accept it.
    for (int i = 0; i < 100 && status == 0; ++i) status = Read(*w, colour_, *d, buffer, d->Width() * 2);
    EXPECT_TRUE(status == -4 || status == -2 || status == -1) << status;
    if (status == -4) {
        EXPECT_TRUE(Logged("Got KZT_STATUS_STREAM_CONFIG_CHANGED while streaming, starting to change the streaming profile"));
    }
    EXPECT_EQ(client.Stop(), 0);
}

// The choice of the capture module over dispatch entries that name the real module file.
TEST_F(DeviceWrapperService, TheCaptureModuleIsChosenByVersionAndId) {
    // Every entry names this same file, so the choice can depend only on the values in the
    // registry.
    const fs::path module = modules_ / "libkztcamera_kiv_m710.so";
    struct Entry {
        const char16_t* name;
        uint32_t iuid, major, minor, merit;
    };
    // lines must all appear in the log, version is what the wrapper reports afterwards, and chosen
    // tells whether a module was found. The number in "capture0", "capture1" or "capture3" equals
    // the entries passed over before the search ran out. An entry refused for its version leaves
    // 0.0, while one skipped for its id leaves its version behind, as with 2.1.
    struct Row {
        const char* name;
        std::vector<Entry> entries;
        bool service;
        std::vector<std::string> lines;
        KZTSession::ImplVersion version;
        bool chosen;
    } rows[] = {
        {"1.2 refused, 2.0 created", {{u"a", KZTFourCC("HX7C"), 1, 2, 900}, {u"b", KZTFourCC("HX7C"), 2, 0, 800}}, true,
         {"Unsupported camera module version 1.2"}, {2, 0}, true},
        {"0.3 passes", {{u"a", KZTFourCC("HX7C"), 0, 3, 900}}, true, {}, {0, 3}, true},
        {"none", {}, false, {"QueryImpl(capture0) returned error", "Failed to find ZELTA IO Module"}, {0, 0}, false},
        {"an id of 0 is skipped, its version kept",
         {{u"a", 0, 2, 1, 900}},
         false,
         {"Skipping camera module by iuid: ???? vs HX7C", "QueryImpl(capture1) returned error", "Failed to find ZELTA IO Module"},
         {2, 1},
         false},
        {"another id",
         {{u"a", KZTFourCC("HX7D"), 2, 0, 900}},
         false,
         {"Skipping camera module by iuid: HX7D vs HX7C"},
         {2, 0},
         false},
        {"old versions", {{u"a", KZTFourCC("HX7C"), 1, 2, 900}, {u"b", KZTFourCC("HX7C"), 0, 2, 800}, {u"c", KZTFourCC("HX7C"), 1, 0, 700}},
         false,
         {"Unsupported camera module version 1.2", "Unsupported camera module version 0.2", "Unsupported camera module version 1.0",
          "QueryImpl(capture3) returned error"},
         {0, 0},
         false},
    };
    bool serviceRunning = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the entries of the previous row, which may have had more of them. Deleting a key
        // that doesn't exist fails, and the result is ignored.
        for (const char16_t* sub : {u"Software\\Quorin\\TQSDK\\v8\\Dispatch\\capture a", u"Software\\Quorin\\TQSDK\\v8\\Dispatch\\capture b",
                                    u"Software\\Quorin\\TQSDK\\v8\\Dispatch\\capture c"})
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, sub);
        // Counts up within the row, so each of its entries carries a different algorithm number.
        uint32_t algorithm = 1;
        for (const Entry& e : row.entries)
            Dispatch(std::u16string(u"capture ") + e.name,
                     {{u"group", 4}, {u"subgroup", 2}, {u"iuid", e.iuid}, {u"versionMajor", e.major}, {u"versionMinor", e.minor},
                      {u"merit", e.merit}, {u"algorithm", algorithm++}, {u"cuid", KZTCapture::CUID}},
                     module.string());
        // The rows with the service come first; without it, its folder lists nothing either.
        if (row.service && !serviceRunning) {
            ASSERT_EQ(hxtest::ServiceSandbox::Start(), 0);
            serviceRunning = true;
        } else if (!row.service && serviceRunning) {
            ASSERT_EQ(hxtest::ServiceSandbox::Stop(), 0);
            // Removes the service's registration too, so that its folder can't supply a module.
            // Nothing registers it again in this test, which is why no row that needs the service
            // may follow.
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\TavrixKIVM710");
            serviceRunning = false;
        }
        // Must come before the wrapper is made: the module is chosen in the constructor, and lines
        // of an earlier row would satisfy the checks.
        log_.logger.Clear();
        // Made directly and not through Connected, which expects a successful connection and would
        // keep the wrapper alive past its row.
        auto w = std::make_shared<M710DeviceWrapper>();
        for (const std::string& line : row.lines) EXPECT_TRUE(Logged(line)) << line;
        EXPECT_EQ(w->ModuleVersion().major, row.version.major);
        EXPECT_EQ(w->ModuleVersion().minor, row.version.minor);
        EXPECT_EQ(Logged("Failed to find ZELTA IO Module"), !row.chosen);
        if (row.service) {
            EXPECT_TRUE(w->ConnectToCamera());
        }
        // The wrapper and its work items must be gone before the next row rewrites the entries or
        // stops the service.
        w.reset();
        platform::winrt::WaitThreadPoolIdle();
    }
}

}  // namespace
