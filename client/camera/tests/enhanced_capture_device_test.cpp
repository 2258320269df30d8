// The enhanced module's capture device over a recording service device and a scripted back end:
// which source serves each stream and property, what the service is asked, and the stream client.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "PlatformCameraCaptureDevice.h"
#include "Serialised.h"
#include "kiv/Exceptions.h"
#include "kztlog/KZTBase.h"
#include "service/common/Win32Exception.h"

namespace {

using kiv::ProfileInfo;
using kiv::ProfileSet;

// The client type is fixed at 2, which lets the joined profile list tell these apart from the
// platform camera's own profiles of type 1. Colour requests pass options 0x10000 and keep the
// default format, because the back end matches both fields exactly.
ProfileInfo Make(uint32_t stream, uint32_t w, uint32_t h, uint32_t fps, int32_t options = 0, uint32_t format = 3) {
    return {static_cast<KZTImage::PixelFormat>(format), stream, w, h, fps, options, static_cast<kiv::ClientType>(2)};
}

class NullClient final : public kiv::ActiveStreamClientBase {
  public:
    NullClient(const ProfileSet& set, int* shutdowns)
        : ActiveStreamClientBase(kiv::NOT_ADAPTIVE, static_cast<kiv::ClientPriorityType>(1), set),
          m_shutdowns(shutdowns) {}
    // Counts the destruction through a raw pointer into the ServiceDevice that made the client, so
    // the client has to go before that device does.
    ~NullClient() override { ++*m_shutdowns; }

  protected:
    void OnShutdown() override {}

  private:
    int* m_shutdowns;
};

// Records what the service is asked; its colour profile is one the platform camera replaces.
class ServiceDevice : public kiv::CaptureDeviceBase {
  public:
    // One profile per stream: 1 is colour, 2 depth and 4 infrared. The types are bits, so depth
    // and infrared together give the mask 6.
    std::vector<ProfileInfo> profiles{Make(1, 1920, 1080, 30), Make(2, 480, 360, 30), Make(4, 640, 480, 30)};
    // Filled by both AddClient and IsStreamProfileSetValid, in call order. It holds the sets as
    // the capture device passed them on, after any colour profile was taken out.
    std::vector<ProfileSet> asked;
    std::vector<uint32_t> propertiesAsked;
    int releasedClients = 0;
    bool valid = true;

    std::u16string Name(kiv::ClientType) const override { return u"Tavrix M710"; }
    std::vector<ProfileInfo> Profiles(bool, kiv::ClientPriorityType, kiv::ClientType) override { return profiles; }
    std::shared_ptr<kiv::ActiveStreamClientBase> AddClient(const kiv::StreamStartParameters& request) override {
        asked.push_back(request.profileSet);
        return std::make_shared<NullClient>(request.profileSet, &releasedClients);
    }
    bool IsStreamProfileSetValid(const ProfileSet& set) override {
        asked.push_back(set);
        return valid;
    }
    std::shared_ptr<IClientStreamingUpdatesSubscription> SubscribeClientStreamingUpdate(
        std::function<void(kiv::ClientsNotification::DeviceStreamingInfo)>) override {
        return nullptr;
    }
    kiv::ClientsNotification::DeviceStreamingInfo QueryDeviceStreamingInfo() override { return {}; }
    _DeviceBaseInfo GetDeviceInfo(kiv::ClientType) const override { return {}; }
    void SetPowerState(uint64_t, KZTCapture::StreamType, KZTPowerState::State) override {}
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType) override { return {}; }
    // A value the capture device would not return by itself: a result of 0 from its AttachClient
    // shows that the call never came here.
    kztStatus AttachClient() override { return 7; }
    kztStatus DetachClient() override { return 7; }
    KZTCapture::DeviceModel DeviceModel(kiv::ClientType) const override { return {}; }
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(uint32_t p) override {
        propertiesAsked.push_back(p);
        return {};
    }
    // Answers 2 where the back end answers 5, so the value alone tells which source served a
    // property.
    float QueryProperty(uint32_t p) override {
        propertiesAsked.push_back(p);
        return 2.0f;
    }
    std::pair<bool, float> QueryPropertyAuto(uint32_t p) override {
        propertiesAsked.push_back(p);
        return {false, 2.0f};
    }
    void SetPropertyAuto(uint32_t p, int, float) override { propertiesAsked.push_back(p); }
    void SetProperty(uint32_t p, float) override { propertiesAsked.push_back(p); }
    size_t GetSerializedProjectionSize() override { return 0; }
    std::vector<unsigned char> GetSerializedProjectionData() override { return {}; }
    // Every byte of the record is the low byte of the width, 128 for 640, so a test can tell which
    // resolution was asked for and which bytes were changed afterwards.
    std::vector<unsigned char> GetPlatformCameraSerializedProjectionData(int width, int height,
                                                                         bool rectified) override {
        platformProjections.push_back({width, height, rectified});
        return std::vector<unsigned char>(1900, static_cast<unsigned char>(width & 0xFF));
    }
    std::vector<std::tuple<int, int, bool>> platformProjections;
};

class Backend final : public kiv::camera::PlatformBackend {
  public:
    // Both carry the options 0x10000. A request for one of these sizes without that option does
    // not match.
    std::vector<kiv::camera::Profile> offered{{3, 1, 640, 480, 30, 0x10000, 1}, {3, 1, 1280, 720, 29, 0x10000, 1}};
    int32_t startStatus = 0;
    // Returned by every property call. Setting it negative makes them all fail, while the calls
    // are still recorded.
    int32_t propertyStatus = 0;
    std::vector<kiv::camera::Profile> started;
    std::vector<uint32_t> propertiesAsked;
    int stops = 0;

    std::vector<kiv::camera::Profile> StreamProfiles() override { return offered; }
    // Size, frame rate, format and options all have to match. Stream type and client type are not
    // compared, so a request made for client type 2 still finds a profile listed under type 1.
    bool OffersStreamProfile(const kiv::camera::Profile& colour) override {
        for (const auto& p : offered)
            if (p.width == colour.width && p.height == colour.height && p.fps == colour.fps &&
                p.format == colour.format && p.options == colour.options)
                return true;
        return false;
    }
    int32_t StartStreaming(const kiv::camera::Profile& colour, Callback*) override {
        // An unknown profile is turned away before it is recorded, so the started list holds only
        // profiles that are offered. A failing startStatus, by contrast, is returned after
        // recording.
        if (!OffersStreamProfile(colour)) return -3;
        started.push_back(colour);
        return startStatus;
    }
    void StopStreaming() override { ++stops; }
    int32_t QueryPropertyInfo(uint32_t p, void*) override { return Record(p); }
    // The value is written even when the status is a failure. A caller that ignored the status
    // would hand out 5 as if it were real.
    int32_t QueryProperty(uint32_t p, float* value) override {
        *value = 5.0f;
        return Record(p);
    }
    int32_t QueryPropertyAuto(uint32_t p, int32_t* automatic, float* value) override {
        *automatic = 1, *value = 5.0f;
        return Record(p);
    }
    int32_t SetPropertyAuto(uint32_t p, int32_t, float) override { return Record(p); }
    int32_t SetProperty(uint32_t p, float) override { return Record(p); }

  private:
    int32_t Record(uint32_t p) {
        propertiesAsked.push_back(p);
        return propertyStatus;
    }
};

// Wires a capture device to the recording service. The back end is made but not attached, so a
// test can look at the device without a platform camera first and call Attach when it needs one.
class EnhancedCaptureDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = std::make_shared<ServiceDevice>();
        device_ = std::make_shared<kiv::VarekCaptureDevice>(service_);
        backend_ = std::make_shared<Backend>();
        handler_ = std::make_shared<kiv::StreamClientHandler>([](_Zt3dBufferFlag) {},
                                                              [](IZt3dBuffer*, _ZtSampleMetaData*) {});
    }
    void Attach() { device_->SetPlatformCamera(backend_, {}); }
    kiv::StreamStartParameters Request(std::vector<ProfileInfo> profiles, bool sync) {
        kiv::StreamStartParameters r;
        r.clientType = static_cast<kiv::ClientType>(2);
        r.priority = static_cast<kiv::ClientPriorityType>(1);
        // The request does not keep the handler alive; the fixture's handler_ does. A test that
        // resets handler_ leaves the request with an expired handler.
        r.handler = handler_;
        r.clientId = 9;
        r.profileSet = ProfileSet::Of(std::move(profiles), sync);
        return r;
    }

    std::shared_ptr<ServiceDevice> service_;
    std::shared_ptr<kiv::VarekCaptureDevice> device_;
    std::shared_ptr<Backend> backend_;
    std::shared_ptr<kiv::StreamClientHandler> handler_;
};

TEST_F(EnhancedCaptureDevice, NameAndProfilesJoinBothSources) {
    EXPECT_EQ(device_->Name(static_cast<kiv::ClientType>(2)), u"Tavrix M710 (Varek)");
    EXPECT_EQ(device_->Profiles(false, {}, {}).size(), 3u);  // without a back end: the service's own
    Attach();
    const std::vector<ProfileInfo> profiles = device_->Profiles(false, {}, {});
    // The service's three profiles lose their colour one and gain the back end's two: 3 - 1 + 2 =
    // 4. The service's come first, in their own order, then the back end's.
    ASSERT_EQ(profiles.size(), 4u);
    EXPECT_EQ(profiles[0].streamType, 2u);
    EXPECT_EQ(profiles[1].streamType, 4u);
    EXPECT_EQ(profiles[2].width, 640u);
    EXPECT_EQ(profiles[3].fps, 29u);  // 29.97 shows as 29
    EXPECT_EQ(profiles[3].clientType, 1);
    EXPECT_EQ(device_->AttachClient(), 0);  // not forwarded
}

TEST_F(EnhancedCaptureDevice, RequestsAreSplitBetweenTheSources) {
    Attach();
    struct Case {
        const char* name;
        std::vector<ProfileInfo> profiles;
        bool sync;
        size_t serviceProfiles;  // 0: no service client
        // Synchronisation is passed on only when at least two streams remain for the service. In
        // the first case colour and depth are asked for in sync, but depth alone has no partner
        // there, so the flag is cleared.
        bool serviceSync;
        // The stream bits of what is left after colour is removed: 2 for depth, 2 | 4 = 6 for
        // depth with infrared.
        uint32_t serviceMask;
    } cases[] = {
        {"colour and depth", {Make(1, 640, 480, 30, 0x10000), Make(2, 480, 360, 30)}, true, 1, false, 2},
        {"colour, depth and infrared",
         {Make(1, 640, 480, 30, 0x10000), Make(2, 480, 360, 30), Make(4, 640, 480, 30)}, true, 2, true, 6},
        {"colour only", {Make(1, 1280, 720, 29, 0x10000)}, false, 0, false, 0},
        {"depth only", {Make(2, 480, 360, 30)}, false, 1, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one device and its two doubles, so the records are emptied for each. The
        // stop count keeps running and is compared with its value before the shutdown instead.
        service_->asked.clear();
        backend_->started.clear();
        auto client = device_->AddClient(Request(c.profiles, c.sync));
        ASSERT_NE(client, nullptr);
        // Relies on every case with colour listing it first.
        EXPECT_EQ(backend_->started.size(), c.profiles[0].streamType == 1 ? 1u : 0u);
        if (c.serviceProfiles == 0) {
            EXPECT_TRUE(service_->asked.empty());
            // The client reports the profiles of its service part only, so a request for colour
            // alone yields a client with an empty set.
            EXPECT_TRUE(client->Profiles().profiles.empty());
        } else {
            ASSERT_EQ(service_->asked.size(), 1u);
            EXPECT_EQ(service_->asked[0].profiles.size(), c.serviceProfiles);
            EXPECT_EQ(service_->asked[0].sync, c.serviceSync);
            EXPECT_EQ(service_->asked[0].streams, c.serviceMask);
        }
        const int stops = backend_->stops;
        // The back end is stopped in every case, including the one for depth alone where it was
        // never started. StopStreaming therefore has to accept a call with nothing running, and a
        // repeated one.
        client->Shutdown();
        EXPECT_EQ(backend_->stops, stops + 1);
        client.reset();
        EXPECT_EQ(backend_->stops, stops + 2);  // once more on destruction, harmlessly
    }
}

TEST_F(EnhancedCaptureDevice, AColourProfileTheBackEndLacksIsRefusedWithoutTheService) {
    Attach();
    // The back end offers 640x480 and 1280x720 but not 320x240. The depth half would be
    // acceptable, so only the colour half can cause the refusal.
    const auto set = ProfileSet::Of({Make(1, 320, 240, 30, 0x10000), Make(2, 480, 360, 30)}, false);
    EXPECT_FALSE(device_->IsStreamProfileSetValid(set));
    EXPECT_TRUE(service_->asked.empty());
    try {
        device_->AddClient(Request(set.profiles, false));
        ADD_FAILURE() << "no exception";
    } catch (const quorin::win32::Win32Exception& e) {
        // The exception carries -3, the status the back end gives for a profile it does not offer,
        // and its context names the method that failed.
        EXPECT_EQ(static_cast<int32_t>(e.Code()), -3);
        EXPECT_NE(e.Context().find("PlatformCameraCaptureDevice::AddClient"), std::string::npos);
    }
    EXPECT_TRUE(service_->asked.empty());
    // An offered one: the service checks the rest.
    EXPECT_TRUE(device_->IsStreamProfileSetValid(ProfileSet::Of({Make(1, 640, 480, 30, 0x10000), Make(2, 480, 360, 30)}, false)));
    ASSERT_EQ(service_->asked.size(), 1u);
    EXPECT_EQ(service_->asked[0].streams, 2u);
    EXPECT_TRUE(device_->IsStreamProfileSetValid(ProfileSet::Of({Make(1, 640, 480, 30, 0x10000)}, false)));
    // With colour alone nothing is left to ask the service, so the count stays at the one call
    // made for the depth profile above.
    EXPECT_EQ(service_->asked.size(), 1u);
}

TEST_F(EnhancedCaptureDevice, AHandlerThatHasGoneIsRefused) {
    Attach();
    auto request = Request({Make(2, 480, 360, 30)}, false);
    handler_.reset();
    EXPECT_THROW(device_->AddClient(request), std::bad_weak_ptr);
}

TEST_F(EnhancedCaptureDevice, PropertiesAreRoutedAndTheBackEndsFailuresReported) {
    Attach();
    EXPECT_EQ(device_->QueryProperty(5), 5.0f);
    EXPECT_EQ(device_->QueryProperty(1000), 5.0f);
    EXPECT_EQ(device_->QueryProperty(150), 2.0f);
    EXPECT_EQ(device_->QueryProperty(2000), 2.0f);
    // Identifiers 5 and 1000 belong to the back end, 150 and 2000 to the service. Each list holds
    // only its own, so no property is asked of both sources.
    EXPECT_EQ(backend_->propertiesAsked, (std::vector<uint32_t>{5, 1000}));
    EXPECT_EQ(service_->propertiesAsked, (std::vector<uint32_t>{150, 2000}));
    EXPECT_EQ(device_->QueryPropertyAuto(5), std::make_pair(true, 5.0f));

    // A refusal of the back end is a failure, not a value of 0.
    backend_->propertyStatus = -3;
    // Runs one call and requires the status exception with the back end's -3 unchanged. Returning
    // normally is recorded as a failure, and an exception of another type leaves the lambda and
    // fails the test.
    auto expectStatus = [](auto call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const kiv::CameraStatusException& e) {
            EXPECT_EQ(e.Status(), -3);
        }
    };
    expectStatus([&] { device_->QueryProperty(5); });
    expectStatus([&] { device_->QueryPropertyInfo(5); });
    expectStatus([&] { device_->QueryPropertyAuto(5); });
    expectStatus([&] { device_->SetProperty(5, 1.0f); });
    expectStatus([&] { device_->SetPropertyAuto(5, 1, 1.0f); });
}

TEST_F(EnhancedCaptureDevice, AServiceRefusalStopsTheColourStreamItStarted) {
    struct Thrower final : ServiceDevice {
        std::shared_ptr<kiv::ActiveStreamClientBase> AddClient(const kiv::StreamStartParameters&) override {
            throw kiv::CameraStatusException("refused", -202);
        }
    };
    // A device of its own, since the fixture's one is tied to a service that accepts. The
    // fixture's device is never attached here, so every stop counted comes from this one.
    auto device = std::make_shared<kiv::VarekCaptureDevice>(std::make_shared<Thrower>());
    device->SetPlatformCamera(backend_, {});
    EXPECT_THROW(device->AddClient(Request({Make(1, 640, 480, 30, 0x10000), Make(2, 480, 360, 30)}, false)),
                 kiv::CameraStatusException);
    // The caller gets no client whose shutdown could stop the colour stream, so AddClient has to
    // do it before the exception leaves.
    EXPECT_EQ(backend_->stops, 1);
}

}  // namespace

namespace {

TEST_F(EnhancedCaptureDevice, TheCameraObjectsPlatformProjectionSerialisesTheServicesRecordForItsResolution) {
    hx7::VarekCamera camera;
    // The object is reference counted, so the deleter gives back the hold with Release instead of
    // deleting it.
    std::unique_ptr<KZTBase, void (*)(KZTBase*)> made(
        camera.CreatePlatformCameraProjection(device_, 0, true, 640, 480, false), [](KZTBase* b) { b->Release(); });
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(service_->platformProjections.empty());  // fetched when serialised
    camtest::Serialised first = camtest::Serialise(*made);
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.iuid, 0x535A4C53u);  // "SLZS"
    ASSERT_EQ(first.data.size(), 1900u);
    EXPECT_EQ(first.data[0], 640 & 0xFF);
    // The service filled this byte with 128 like all others, so a 1 shows that the projection
    // writes its own mirror flag into the fetched record.
    EXPECT_EQ(first.data[1861], 1);  // the mirror flag
    EXPECT_EQ(service_->platformProjections, (std::vector<std::tuple<int, int, bool>>{{640, 480, false}}));

    // The capture device has gone: the serialisation fails rather than writing nothing.
    device_.reset();
    service_.reset();
    EXPECT_EQ(camtest::Serialise(*made).status, KZT_STATUS_DEVICE_LOST);
}

}  // namespace
