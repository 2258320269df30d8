// A perception application in a process of its own: the real service runs on the simulated camera
// in private folders; the component is activated by class name through the runtime stand-in, its
// three providers are started and read through the host's readers, and camera properties are
// changed through it and read back directly through an SDK session. Exits 0 when every check held.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hxtest/ServiceSandbox.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTScheduler.h"
#include "kzt/KZTSession.h"
#include "platform/perception_host.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/winrt_foundation.h"
#include "platform/winrt_imaging.h"
#include "platform/winrt_threading.h"

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using platform::winrt::HString;
using platform::winrt::PerceptionHost;

namespace {

int g_failures = 0;

void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++g_failures;
}

template <class T>
bool Lookup(IPropertySet* set, const char16_t* key, T* value) {
    ATL::CComPtr<IInspectable> boxed;
    if (!set || FAILED(set->Lookup(HString(key).Get(), &boxed))) return false;
    return SUCCEEDED(platform::winrt::Unbox(boxed, value));
}

struct Profile {
    UINT32 format = 0;
    INT32 width = 0, height = 0;
};

// The profile a frame carries, its size in bytes and its time.
bool Describe(IPerceptionFrame* frame, Profile* profile, UINT32* bytes, INT64* time) {
    ATL::CComPtr<IPropertySet> properties;
    if (FAILED(frame->get_Properties(&properties))) return false;
    ATL::CComPtr<IInspectable> boxed;
    if (!properties || FAILED(properties->Lookup(HString(u"VideoFrameSource.VideoProfile").Get(), &boxed))) return false;
    ATL::CComQIPtr<IPropertySet> video(boxed.p);
    if (!video || !Lookup(video, u"VideoProfile.BitmapPixelFormat", &profile->format) ||
        !Lookup(video, u"VideoProfile.Width", &profile->width) || !Lookup(video, u"VideoProfile.Height", &profile->height))
        return false;
    ATL::CComPtr<IMemoryBuffer> data;
    if (FAILED(frame->get_FrameData(&data)) || FAILED(data->get_Capacity(bytes))) return false;
    TimeSpan relative{};
    if (FAILED(frame->get_RelativeTime(&relative))) return false;
    *time = relative.Duration;
    return true;
}

UINT32 BytesPerPixel(UINT32 format) { return format == 107 || format == 57 ? 2 : 1; }

// The camera as a second SDK client sees it.
class DirectCamera {
public:
    bool Open() {
        if (KZTSession_Create(&session_) < 0) return false;
        void* made = nullptr;
        if (session_->CreateImpl(nullptr, KZTFourCC("HX7C"), KZTCapture::CUID, &made) < 0) return false;
        capture_ = static_cast<KZTCapture*>(made);
        device_ = capture_->CreateDevice(0);
        return device_ != nullptr;
    }
    ~DirectCamera() {
        if (device_) device_->Release();  // ends the reads still pending
        abandoned_.clear();
        if (capture_) capture_->Release();
        if (session_) session_->Release();
    }
    bool Query(int32_t id, float* value) { return device_ && device_->QueryProperty(id, value) >= 0; }
    // Streams depth of this size alone: true when the camera took the set.
    bool StreamDepth(INT32 width, INT32 height) {
        for (int32_t i = 0; device_ && i < device_->QueryStreamProfileSetCount(2); ++i) {
            KZTCapture::Device::StreamProfileSet set{};
            if (device_->QueryStreamProfileSet(2, i, &set) != 0) continue;
            if (set.profiles[1].width == width && set.profiles[1].height == height)
                return device_->SetStreamProfileSet(&set) == 0;
        }
        return false;
    }
    // The next depth image with its rows packed, and its time stamp.
    bool ReadDepth(std::vector<uint8_t>* image, int64_t* stamp) {
        auto read = std::make_unique<Read>();
        kztStatus status = device_->ReadStreamsAsync(2, &read->sample, &read->point);
        if (status == 0 && read->point) status = read->point->Synchronize(2000);
        if (status == KZT_STATUS_EXEC_TIMEOUT || status == KZT_STATUS_EXEC_INPROGRESS) {
            abandoned_.push_back(std::move(read));  // the module may still fill it
            return false;
        }
        KZTImage* depth = read->sample.images[1];
        KZTImage::ImageData data{};
        if (status != 0 || !depth || depth->AcquireAccess(KZTImage::ACCESS_READ, 0, 0, &data) < 0) return false;
        const KZTImage::ImageInfo info = depth->QueryInfo();
        image->clear();
        for (int32_t row = 0; row < info.height; ++row) {
            const uint8_t* start = data.planes[0] + static_cast<ptrdiff_t>(row) * data.pitches[0];
            image->insert(image->end(), start, start + info.width * 2);
        }
        *stamp = depth->QueryTimeStamp();
        depth->ReleaseAccess(&data);
        return true;
    }

private:
    struct Read {
        KZTCapture::Sample sample{};
        KZTSyncPoint* point = nullptr;
        ~Read() {
            for (KZTImage* image : sample.images)
                if (image) image->Release();
            if (point) point->Release();
        }
    };
    std::vector<std::unique_ptr<Read>> abandoned_;
    KZTSession* session_ = nullptr;
    KZTCapture* capture_ = nullptr;
    KZTCapture::Device* device_ = nullptr;
};

// Asks the provider for its smallest available profile of `format`: true when it became current.
bool ChooseProfile(const std::u16string& id, UINT32 format) {
    ATL::CComPtr<IPropertySet> properties;
    if (FAILED(PerceptionHost::Instance().Properties(id, &properties)) || !properties) return false;
    ATL::CComPtr<IInspectable> boxed;
    if (FAILED(properties->Lookup(HString(u"VideoFrameSource.AvailableVideoProfiles").Get(), &boxed))) return false;
    ATL::CComQIPtr<IVectorView<IPropertySet*>> profiles(boxed.p);
    UINT32 size = 0;
    if (!profiles || FAILED(profiles->get_Size(&size))) return false;
    ATL::CComPtr<IPropertySet> chosen;
    INT32 chosenWidth = 0;
    for (UINT32 i = 0; i < size; ++i) {
        ATL::CComPtr<IPropertySet> profile;
        profiles->GetAt(i, &profile);
        UINT32 f = 0;
        INT32 width = 0;
        if (!Lookup(profile, u"VideoProfile.BitmapPixelFormat", &f) || !Lookup(profile, u"VideoProfile.Width", &width)) continue;
        if (f == format && (!chosen || width < chosenWidth)) {
            chosen = profile;
            chosenWidth = width;
        }
    }
    if (!chosen) return false;
    PerceptionFrameSourcePropertyChangeStatus status = PerceptionFrameSourcePropertyChangeStatus_Unknown;
    int completions = 0;
    PerceptionHost::Instance().ChangeProperty(id, u"VideoFrameSource.VideoProfile", chosen, &status, &completions);
    return status == PerceptionFrameSourcePropertyChangeStatus_Accepted;
}

// Waits (at most 30 s) until the host lists `count` providers; the host has no notice of its own.
bool AwaitProviders(size_t count) {
    for (int i = 0; i < 1500; ++i) {
        if (PerceptionHost::Instance().ProviderIds().size() == count) return true;
        ::usleep(20000);
    }
    return false;
}

PerceptionFrameSourcePropertyChangeStatus Change(const std::u16string& id, const char16_t* key, IInspectable* value) {
    PerceptionFrameSourcePropertyChangeStatus status = PerceptionFrameSourcePropertyChangeStatus_Unknown;
    int completions = 0;
    PerceptionHost::Instance().ChangeProperty(id, key, value, &status, &completions);
    return completions == 1 ? status : PerceptionFrameSourcePropertyChangeStatus_Unknown;
}

// The service installed and started in the sandbox, and the component registered as its installer
// would register it; false when the service did not start.
bool SetUp(const hxtest::ServiceSandbox& sandbox) {
    if (!sandbox.ok() || hxtest::ServiceSandbox::Install() != 0 || hxtest::ServiceSandbox::Start() != 0) {
        std::printf("FAIL the service did not start\n");
        return false;
    }
    // Registered as its installer would register it.
    const std::u16string key = u"Software\\WindowsRuntime\\ActivatableClassId\\TavrixCam.TavrixSourceProvider";
    const std::u16string path = platform::toUtf16(HX_COMPONENT);
    HKEY classKey = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &classKey, nullptr);
    RegSetValueExW(classKey, u"DllPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
    RegCloseKey(classKey);

    if (const char* level = std::getenv("HX_PERCEPTION_APP_LOG")) {
        // The component's records on the debugger output, at the level named.
        HKEY logging = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK\\Logging", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &logging, nullptr);
        const std::u16string text = platform::toUtf16(level);
        RegSetValueExW(logging, u"APPLoggerM710", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
        RegCloseKey(logging);
    }
    return true;
}

// Streams each selected provider alone, then, when asked, the selected ones together.
int Run(const std::vector<std::string>& streams, bool together) {
    hxtest::ServiceSandbox sandbox("perception_app_" + std::to_string(::getpid()));
    if (!SetUp(sandbox)) return 1;
    auto& host = PerceptionHost::Instance();
    // Activated with the camera unplugged: nothing is registered until it is attached.
    const std::string cameras = hxtest::ReadFile(sandbox.dir() / "cameras");
    { std::ofstream(sandbox.dir() / "cameras", std::ios::trunc); }
    ATL::CComPtr<IInspectable> instance;
    Check(SUCCEEDED(RoActivateInstance(HString(u"TavrixCam.TavrixSourceProvider").Get(), &instance)) && instance,
          "activated by class name");
    Check(host.ProviderIds().empty(), "no camera: nothing registered");
    { std::ofstream(sandbox.dir() / "cameras", std::ios::trunc) << cameras; }
    Check(AwaitProviders(3), "camera attached: three providers registered");
    const std::vector<std::u16string> ids = host.ProviderIds();
    if (ids.size() != 3) return 1;

    // Colour YUY2, depth Gray16, infrared Gray8; each frame as large as its profile, times in
    // order. Host times count whole milliseconds, so frames that queued behind a stall and were
    // taken within one millisecond share a time.
    const struct {
        const char* name;
        UINT32 format;
    } expected[] = {{"colour", 107}, {"depth", 57}, {"infrared", 62}};
    std::vector<std::shared_ptr<platform::winrt::FrameReader>> readers;
    for (const auto& id : ids) readers.push_back(host.OpenReader(id));
    auto selected = [&](size_t i) {
        return streams.empty() || std::find(streams.begin(), streams.end(), expected[i].name) != streams.end();
    };
    auto readFrames = [&](size_t i, int count, UINT32 otherFormat = 0) {
        INT64 last = -1;
        bool ordered = true, sized = true, formatted = true;
        int frames = 0;
        UINT32 seenFormat = 0;
        std::string why;
        for (int n = 0; n < count; ++n) {
            auto frame = readers[i]->Read(std::chrono::seconds(10));
            if (!frame) {
                why = "no frame within 10 s";
                break;
            }
            Profile profile;
            UINT32 bytes = 0;
            INT64 time = 0;
            if (!Describe(frame, &profile, &bytes, &time)) {
                why = "a frame without its profile";
                break;
            }
            ++frames;
            formatted = formatted && (profile.format == expected[i].format || (otherFormat && profile.format == otherFormat));
            seenFormat = profile.format;
            sized = sized && profile.width > 0 && profile.width <= 1920 && profile.height > 0 && profile.height <= 1080 &&
                    bytes >= UINT32(profile.width) * UINT32(profile.height) * BytesPerPixel(profile.format);
            if (time < last) why = "time " + std::to_string(time) + " after " + std::to_string(last);
            ordered = ordered && time >= last;
            last = time;
        }
        const std::string name = expected[i].name;
        Check(frames == count, name + " frames received (" + std::to_string(frames) + ") " + why);
        Check(formatted, name + " format (" + std::to_string(seenFormat) + ")");
        Check(sized, name + " size");
        Check(ordered, name + " time stamps in order " + why);
    };
    for (size_t i = 0; i < 3; ++i) {
        if (!selected(i)) continue;
        if (i != 1) Check(ChooseProfile(ids[i], expected[i].format), std::string(expected[i].name) + " profile chosen");
        Check(SUCCEEDED(host.Start(ids[i])), "started " + platform::toUtf8(ids[i]));
        readFrames(i, 5);
        Check(SUCCEEDED(host.Stop(ids[i])), "stopped " + platform::toUtf8(ids[i]));
    }
    // Depth frames equal a direct SDK read of the same grab (the same camera time stamp): the
    // direct client streams the provider's depth profile and reads on a thread of its own.
    if (selected(1)) {
        Check(SUCCEEDED(host.Start(ids[1])), "started depth for the direct comparison");
        Profile profile;
        UINT32 bytes = 0;
        INT64 time = 0;
        ATL::CComPtr<IPerceptionFrame> first = readers[1]->Read(std::chrono::seconds(10));
        DirectCamera direct;
        const bool streaming = first && Describe(first, &profile, &bytes, &time) && direct.Open() &&
                               direct.StreamDepth(profile.width, profile.height);
        Check(streaming, "direct SDK client streams depth " + std::to_string(profile.width) + "x" + std::to_string(profile.height));
        std::mutex mutex;
        std::map<int64_t, std::vector<uint8_t>> reads;  // the latest 60
        std::atomic<bool> enough{!streaming};
        std::thread directReads([&] {
            std::vector<uint8_t> image;
            int64_t stamp = 0;
            while (!enough)
                if (direct.ReadDepth(&image, &stamp)) {
                    std::lock_guard lock(mutex);
                    reads[stamp] = image;
                    if (reads.size() > 60) reads.erase(reads.begin());
                }
        });
        int matched = 0, differing = 0;
        std::set<int64_t> seen;
        for (int n = 0; streaming && n < 600 && matched < 3; ++n) {
            ATL::CComPtr<IPerceptionFrame> frame = readers[1]->Read(std::chrono::seconds(10));
            if (!frame || !Describe(frame, &profile, &bytes, &time)) break;
            ATL::CComPtr<IMemoryBuffer> data;
            frame->get_FrameData(&data);
            ATL::CComQIPtr<IMemoryBufferByteAccess> access(data.p);
            BYTE* frameBytes = nullptr;
            UINT32 capacity = 0;
            if (!access || FAILED(access->GetBuffer(&frameBytes, &capacity))) break;
            platform::winrt::PlaneLayout layout;
            if (!platform::winrt::LayoutPlanes(ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Gray16, profile.width,
                                               profile.height, &layout))
                break;
            const size_t row = size_t(profile.width) * 2;
            const size_t stride = size_t(layout.planes[0].Stride);
            if (capacity < stride * size_t(profile.height - 1) + row) break;
            std::vector<uint8_t> image;
            for (INT32 y = 0; y < profile.height; ++y)
                image.insert(image.end(), frameBytes + y * stride, frameBytes + y * stride + row);
            // The provider's frame may come first: its grab is kept until the direct read arrives.
            for (int wait = 0; wait < 3 && !seen.count(time); ++wait) {
                {
                    std::lock_guard lock(mutex);
                    auto found = reads.find(time);
                    if (found != reads.end()) {
                        seen.insert(time);
                        if (found->second == image) ++matched; else ++differing;
                        break;
                    }
                    if (!reads.empty() && reads.rbegin()->first > time) break;  // never read directly
                }
                ::usleep(50000);
            }
        }
        enough = true;
        directReads.join();
        Check(matched >= 3 && differing == 0,
              "depth bytes equal the direct read of the same frame (" + std::to_string(matched) + " equal, " +
                  std::to_string(differing) + " differing)");
        Check(SUCCEEDED(host.Stop(ids[1])), "stopped depth after the direct comparison");
    }
    // Together: the providers take turns at the camera.
    for (size_t i = 0; i < 3; ++i)
        if (together && selected(i)) Check(SUCCEEDED(host.Start(ids[i])), "started together " + platform::toUtf8(ids[i]));
    for (size_t i = 0; i < 3; ++i)
        // The camera's combined sets pair the left imager's 16-bit format with colour and depth.
        if (together && selected(i)) readFrames(i, 3, i == 2 ? 57 : 0);
    for (size_t i = 0; i < 3; ++i)
        if (together && selected(i)) Check(SUCCEEDED(host.Stop(ids[i])), "stopped " + platform::toUtf8(ids[i]));

    // Properties reach the camera: read back by a client of its own.
    DirectCamera direct;
    Check(direct.Open(), "direct SDK session on the camera");
    auto values = ATL::CComPtr<IPropertyValueStatics>();
    platform::winrt::GetActivationFactory(u"Windows.Foundation.PropertyValue", &values);
    ATL::CComPtr<IInspectable> exposure, minDepth, emitterOff;
    values->CreateTimeSpan({312500}, &exposure);
    values->CreateUInt16(300, &minDepth);
    auto status = Change(ids[0], u"ColorFrameSource.Exposure", exposure);
    Check(status == PerceptionFrameSourcePropertyChangeStatus_Accepted, "colour exposure accepted (" + std::to_string(status) + ")");
    float value = 0;
    const bool read = direct.Query(KZTCapture::Device::PROPERTY_COLOR_EXPOSURE, &value);
    Check(read && value == -5.0f, "colour exposure reached the camera (" + std::to_string(value) + ")");
    status = Change(ids[1], u"DepthFrameSource.MinDepth", minDepth);
    Check(status == PerceptionFrameSourcePropertyChangeStatus_Accepted, "MinDepth accepted (" + std::to_string(status) + ")");
    float unit = 0, minZ = 0;
    const bool readDepth = direct.Query(KZTCapture::Device::PROPERTY_DEPTH_UNIT, &unit) && direct.Query(0x20006, &minZ);
    Check(readDepth && unit > 0 && static_cast<int>(minZ * unit / 1000.0f + 0.5f) == 300,
          "MinDepth reached the camera (" + std::to_string(minZ) + " units of " + std::to_string(unit) + ")");
    ATL::CComPtr<IInspectable> off;
    values->CreateSingle(0.0f, &off);
    status = Change(ids[2], u"Quorin.Tavrix.M710.Emitter", off);
    Check(status == PerceptionFrameSourcePropertyChangeStatus_Accepted, "emitter off accepted (" + std::to_string(status) + ")");
    float emitter = -1;
    const bool readEmitter = direct.Query(KZTCapture::Device::PROPERTY_HX_EMITTER, &emitter);
    Check(readEmitter && emitter == 0.0f, "emitter off reached the camera (" + std::to_string(emitter) + ")");
    Check(Change(ids[2], u"InfraredFrameSource.ActiveIlluminationEnabled", minDepth) ==
              PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly,
          "the emitter key is read-only");

    // The camera unplugged and back: the description file the simulated camera follows.
    { std::ofstream(sandbox.dir() / "cameras", std::ios::trunc); }
    Check(AwaitProviders(0), "unplugged: every provider unregistered");
    { std::ofstream(sandbox.dir() / "cameras", std::ios::trunc) << cameras; }
    Check(AwaitProviders(3), "plugged back: three providers registered");
    // The camera session is rebuilt asynchronously (the watcher's report, the device list): a
    // stream started before that ends with the old session, so a few starts are allowed.
    auto streamOnce = [&](const char* what) {
        const std::vector<std::u16string> now = host.ProviderIds();
        if (now.size() != 3) return;
        auto reader = host.OpenReader(now[1]);
        bool received = false;
        int attempts = 0;
        while (!received && attempts < 5) {
            ++attempts;
            if (FAILED(host.Start(now[1]))) continue;
            received = reader->Read(std::chrono::seconds(5)) != nullptr;
            host.Stop(now[1]);
        }
        Check(received, std::string("depth frame ") + what + " (" + std::to_string(attempts) + " starts)");
    };
    streamOnce("after the camera came back");

    // The service stopped and started: the watcher re-initialises the camera session, and frames
    // flow again through the new one.
    Check(hxtest::ServiceSandbox::Stop() == 0, "service stopped");
    Check(hxtest::ServiceSandbox::Start() == 0, "service started");
    Check(AwaitProviders(3), "service restarted: three providers registered");
    streamOnce("after the service restarted");

    ATL::CComQIPtr<IClosable>(instance.p)->Close();
    instance.Release();
    Check(host.ProviderIds().empty(), "Close unregistered every provider");
    platform::winrt::WaitThreadPoolIdle();
    host.Reset();
    if (const pid_t pid = hxtest::ServicePid(); pid > 0 && hxtest::ServiceSandbox::Stop() != 0) ::kill(pid, SIGKILL);
    return g_failures == 0 ? 0 : 1;
}

// Waits (at most 60 s, which only bounds a broken stack) until `done` holds. How soon a return
// comes is a speed, measured by the benchmarks; here only that it comes.
template <class Condition>
bool AwaitCondition(Condition done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        ::usleep(20000);
    }
    return done();
}

// The provider's current profile, as its property set gives it.
bool CurrentProfile(const std::u16string& id, Profile* profile) {
    ATL::CComPtr<IPropertySet> properties;
    if (FAILED(PerceptionHost::Instance().Properties(id, &properties)) || !properties) return false;
    ATL::CComPtr<IInspectable> boxed;
    if (FAILED(properties->Lookup(HString(u"VideoFrameSource.VideoProfile").Get(), &boxed))) return false;
    ATL::CComQIPtr<IPropertySet> video(boxed.p);
    return video && Lookup(video, u"VideoProfile.BitmapPixelFormat", &profile->format) &&
           Lookup(video, u"VideoProfile.Width", &profile->width) && Lookup(video, u"VideoProfile.Height", &profile->height);
}

// All three providers streaming; then one stopped while the others stream, each in turn; the three
// started in three orders; then the service stopped and started, killed and started, and the
// camera unplugged and plugged back, three times each. After each return every provider must be
// announced available again and deliver 15 frames at its profile. In the second round of a service
// stop or kill the host leaves the providers started; in the others it stops each one that became
// unavailable and starts it again once announced, as the perception service does.
int RunRestarts() {
    hxtest::ServiceSandbox sandbox("perception_app_restarts_" + std::to_string(::getpid()));
    if (!SetUp(sandbox)) return 1;
    auto& host = PerceptionHost::Instance();
    const std::string cameras = hxtest::ReadFile(sandbox.dir() / "cameras");
    ATL::CComPtr<IInspectable> instance;
    Check(SUCCEEDED(RoActivateInstance(HString(u"TavrixCam.TavrixSourceProvider").Get(), &instance)) && instance,
          "activated by class name");
    const auto allAvailable = [&] {
        const std::vector<std::u16string> ids = host.ProviderIds();
        return ids.size() == 3 &&
               std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return host.Available(id); });
    };
    const auto noneAvailable = [&] {
        const std::vector<std::u16string> ids = host.ProviderIds();
        return std::none_of(ids.begin(), ids.end(), [&](const auto& id) { return host.Available(id); });
    };
    const char* const names[3] = {"colour", "depth", "infrared"};
    // Reads 15 fresh frames of each provider but `skipped`, the three at once; each must carry the
    // provider's current profile and be as large as it.
    const auto stream = [&](const std::string& when, int skipped = -1) {
        const std::vector<std::u16string> ids = host.ProviderIds();
        if (ids.size() != 3) {
            Check(false, "three providers " + when);
            return;
        }
        struct Result {
            Profile current;
            int frames = 0;
            bool atProfile = false, timed = true;
        } results[3];
        std::vector<std::thread> readers;
        for (int i = 0; i < 3; ++i) {
            if (i == skipped) continue;
            auto reader = host.OpenReader(ids[i]);
            while (reader->TryRead()) {
            }
            Result& r = results[i];
            r.atProfile = CurrentProfile(ids[i], &r.current);
            readers.emplace_back([reader, &r] {
                while (r.frames < 15) {
                    auto frame = reader->Read(std::chrono::seconds(10));
                    Profile profile;
                    UINT32 bytes = 0;
                    INT64 time = 0;
                    if (!frame || !Describe(frame, &profile, &bytes, &time)) break;
                    ++r.frames;
                    r.atProfile = r.atProfile && profile.format == r.current.format && profile.width == r.current.width &&
                                  profile.height == r.current.height &&
                                  bytes >= UINT32(profile.width) * UINT32(profile.height) * BytesPerPixel(profile.format);
                    ATL::CComPtr<IPropertySet> properties;
                    ATL::CComPtr<IInspectable> boxed;
                    frame->get_Properties(&properties);
                    if (properties) properties->Lookup(HString(u"VideoFrameSource.VideoProfile").Get(), &boxed);
                    ATL::CComQIPtr<IPropertySet> video(boxed.p);
                    TimeSpan span{};
                    r.timed = r.timed && Lookup(video, u"VideoProfile.FrameDuration", &span) && span.Duration > 0;
                }
            });
        }
        for (auto& t : readers) t.join();
        for (int i = 0; i < 3; ++i) {
            if (i == skipped) continue;
            const Result& r = results[i];
            Check(r.frames == 15, std::string(names[i]) + " frames " + when + " (" + std::to_string(r.frames) + ")");
            Check(r.atProfile, std::string(names[i]) + " frames at its profile " + when + " (" +
                                   std::to_string(r.current.width) + "x" + std::to_string(r.current.height) + ")");
            Check(r.timed, std::string(names[i]) + " frames carry their profile's frame duration " + when);
        }
    };
    const auto startAll = [&](const std::string& when, const std::vector<int>& order) {
        const std::vector<std::u16string> ids = host.ProviderIds();
        if (ids.size() != 3) return;
        for (int i : order) Check(SUCCEEDED(host.Start(ids[i])), std::string("started ") + names[i] + " " + when);
    };
    // A provider the unplug unregistered meanwhile is gone from the host (E_BOUNDS) or closed.
    const auto stopAll = [&](const std::string& when) {
        for (const auto& id : host.ProviderIds()) {
            const HRESULT hr = host.Stop(id);
            Check(SUCCEEDED(hr) || hr == E_BOUNDS || hr == RO_E_CLOSED, "stopped " + platform::toUtf8(id) + " " + when);
        }
    };
    Check(AwaitCondition(allAvailable), "three providers registered and available");
    startAll("at first", {0, 1, 2});
    stream("at first");

    // A stop leaves colour with the left imager, or depth with it, which the camera refuses alone.
    for (int i = 0; i < 3; ++i) {
        const std::string when = std::string("with ") + names[i] + " stopped";
        const std::vector<std::u16string> ids = host.ProviderIds();
        if (ids.size() != 3) break;
        Check(SUCCEEDED(host.Stop(ids[i])), std::string("stopped ") + names[i] + " alone");
        stream(when, i);
        Check(SUCCEEDED(host.Start(ids[i])), std::string("started ") + names[i] + " again");
        stream(std::string("after ") + names[i] + " started again");
    }
    stopAll("before the start orders");
    // On the way, colour with the left imager and depth with it are unions the camera refuses.
    for (const std::vector<int>& order : {std::vector<int>{0, 2, 1}, {2, 0, 1}, {1, 2, 0}}) {
        const std::string when = std::string("in the order ") + names[order[0]] + ", " + names[order[1]] + ", " + names[order[2]];
        startAll(when, order);
        stream(when);
        stopAll(when);
    }
    startAll("before the restarts", {0, 1, 2});
    stream("before the restarts");

    const struct {
        const char* what;
        bool serviceRound;
        std::function<void()> away;
        std::function<void()> back;
    } events[] = {
        {"service stopped and started", true, [] { Check(hxtest::ServiceSandbox::Stop() == 0, "service stopped"); },
         [] { Check(hxtest::ServiceSandbox::Start() == 0, "service started"); }},
        {"service killed and started", true,
         [] {
             const pid_t pid = hxtest::ServicePid();
             Check(pid > 0, "service process found");
             if (pid > 0) hxtest::KillAndWait(pid);
         },
         [] { Check(hxtest::ServiceSandbox::Start() == 0, "service started"); }},
        // The unplug unregisters every provider: the host starts the new ones.
        {"camera unplugged and plugged back", false, [&] { std::ofstream(sandbox.dir() / "cameras", std::ios::trunc); },
         [&] { std::ofstream(sandbox.dir() / "cameras", std::ios::trunc) << cameras; }},
    };
    for (const auto& event : events)
        for (int round = 1; round <= 3; ++round) {
            const std::string when = std::string("after the ") + event.what + " (" + std::to_string(round) + ")";
            const bool leftStarted = event.serviceRound && round == 2;
            std::map<std::u16string, size_t> told;
            for (const auto& id : host.ProviderIds()) told[id] = host.Announcements(id).size();
            event.away();
            Check(AwaitCondition(noneAvailable), std::string("nothing available while the ") + event.what);
            if (!leftStarted) stopAll(std::string("while the ") + event.what);
            event.back();
            Check(AwaitCondition(allAvailable), "every provider announced available " + when);
            if (!leftStarted) startAll(when, {0, 1, 2});
            stream(when);
            // Announced available once in the round, not again and again while it came back.
            for (const auto& id : host.ProviderIds()) {
                const std::vector<bool> all = host.Announcements(id);
                const auto since = all.begin() + std::ptrdiff_t(std::min(told[id], all.size()));
                std::string sequence;
                for (auto it = since; it != all.end(); ++it) sequence += *it ? " available" : " unavailable";
                Check(std::count(since, all.end(), true) == 1,
                      platform::toUtf8(id) + " announced available once " + when + " (told" + sequence + ")");
            }
        }

    stopAll("at the end");
    ATL::CComQIPtr<IClosable>(instance.p)->Close();
    instance.Release();
    platform::winrt::WaitThreadPoolIdle();
    host.Reset();
    if (const pid_t pid = hxtest::ServicePid(); pid > 0 && hxtest::ServiceSandbox::Stop() != 0) ::kill(pid, SIGKILL);
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

// [--streams colour,depth,infrared] (the default: all three) [--together], or --restarts
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the checks in order with the component's records
    std::vector<std::string> streams;
    bool together = false;
    for (int i = 1; i < argc; ++i) together = together || std::string(argv[i]) == "--together";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--streams") {
            std::string list = argv[i + 1];
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                streams.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        }
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--restarts") return RunRestarts();
    return Run(streams, together);
}
