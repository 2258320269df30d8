// Older capture modules, real module files of version 1.2 and 1.3, created through the session and
// served through the version-2 converter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptureV2Converter.h"
#include "SessionFixture.h"

namespace {

using namespace sdktest;

// Runs an older module behind the session. The fixture modules write an event for each call they
// carry out, and the tests compare that list with what they asked of the new interface.
class SdkCaptureConverter : public SessionWorld {
protected:
    // A session with an allocator (from the core fixture) and the older module of `kind`.
    KZTCapture* capture(const std::string& kind) {
        start();
        const std::string core = install("core", "m/libkzt_fixture_core.so");
        const std::string older = install(kind, "m/libkzt_fixture_" + kind + ".so");
        EXPECT_EQ(session_->LoadImplFromFile(wide(core).c_str()), KZT_STATUS_NO_ERROR);
        EXPECT_EQ(session_->LoadImplFromFile(wide(older).c_str()), KZT_STATUS_NO_ERROR);
        ImplDesc templat{};
        // The template picks the implementation by its friendly name, so the core module loaded
        // beside it is not taken.
        CopyName(templat, u"Older camera");
        void* made = nullptr;
        EXPECT_EQ(session_->CreateImpl(&templat, KZTFourCC("ZLXC"), kztCuid::KZTCapture, &made), KZT_STATUS_NO_ERROR);
        // Loading and creation may leave events and records of their own. They are cleared here
        // because the tests compare whole lists.
        kztFixtureClearEvents();
        logger_.Clear();
        return static_cast<KZTCapture*>(made);
    }
    // Writes no terminator and checks no length: `desc` must be zeroed beforehand and the name
    // must fit into friendlyName.
    static void CopyName(ImplDesc& desc, std::u16string_view name) {
        for (size_t i = 0; i < name.size(); ++i) desc.friendlyName[i] = name[i];
    }
};

TEST_F(SdkCaptureConverter, Version12GainsRecordingResetAndRestore) {
    KZTCapture* c = capture("zlxc12");
    ASSERT_NE(c, nullptr);
    // The cast proves that the session put the converter around the older object by itself; the
    // caller only asked for a KZTCapture.
    auto* converter = dynamic_cast<CaptureV2Converter*>(c);
    ASSERT_NE(converter, nullptr);
    EXPECT_EQ(converter->Version(), 12);
    // Its own id and 'BASS' are the converter's; every other id, 0 included, the older object's.
    EXPECT_EQ(c->QueryInstance(KZTCapture::CUID), c);
    void* older = c->QueryInstance(0);
    ASSERT_NE(older, nullptr);
    EXPECT_NE(older, static_cast<void*>(c));
    EXPECT_EQ(c->QueryInstance(0x0BADFACE), older);
    auto* counted = static_cast<KZTAddRef*>(c->QueryInstance(KZTAddRef::CUID));
    ASSERT_NE(counted, nullptr);
    // The count was 1 from CreateImpl. The Release below takes the extra reference back; otherwise
    // "capture gone" could not appear at the end of the test.
    EXPECT_EQ(counted->AddRef(), 2);
    c->Release();
    ImplDesc desc{};
    // The session finds the description by the wrapper's pointer, and it is still the older
    // module's own: minor version 2.
    ASSERT_EQ(session_->QueryModuleDesc(c, &desc), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(desc.version.minor, 2);

    EXPECT_EQ(c->QueryDeviceCount(), 3);
    KZTCapture::DeviceInfo info{};
    EXPECT_EQ(c->QueryDeviceInfo(1, &info), 0);
    EXPECT_EQ(info.deviceModel, KZTCapture::DEVICE_MODEL_M530);
    // The module has three devices, so index 5 is past the end: a status from the query, a null
    // pointer from the creation.
    EXPECT_EQ(c->QueryDeviceInfo(5, &info), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(c->CreateDevice(5), nullptr);
    // The older module has no callbacks (its slots would abort).
    EXPECT_EQ(c->SubscribeCaptureCallbacks(nullptr), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(c->UnsubscribeCaptureCallbacks(nullptr), KZT_STATUS_PARAM_UNSUPPORTED);

    KZTCapture::Device* d = c->CreateDevice(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->QueryInstance(KZTCapture::Device::CUID), d);
    void* olderDevice = d->QueryInstance(0);
    ASSERT_NE(olderDevice, nullptr);
    EXPECT_NE(olderDevice, static_cast<void*>(d));
    EXPECT_NE(d->QueryInstance(KZTAddRef::CUID), nullptr);
    // Forwarded unchanged.
    EXPECT_EQ(d->QueryStreamProfileSetCount(1), 7);
    EXPECT_EQ(d->ReadStreamsAsync(1, nullptr, nullptr), KZT_STATUS_DEVICE_BUSY);
    EXPECT_EQ(d->IsStreamProfileSetValid(nullptr), 1);
    // Automatic-mode queries are answered here.
    int32_t automatic = 5;
    // `automatic` starts at 5 to show that it is set to 0 even though the status is a failure.
    EXPECT_EQ(d->QueryPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_GAIN, &automatic), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(automatic, 0);
    EXPECT_EQ(d->QueryPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_GAIN, nullptr), KZT_STATUS_HANDLE_INVALID);
    // Only the null pointer is logged as an error; the unsupported query before it leaves no
    // record.
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR), (std::vector<std::string>{"failed on ifauto"}));

    // Successful sets are logged and recorded; a refused one is neither.
    EXPECT_EQ(d->SetProperty(KZTCapture::Device::PROPERTY_COLOR_GAIN, 40), 0);
    EXPECT_EQ(d->SetProperty(99, 3), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(d->SetPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_WHITE_BALANCE, 1), 0);
    EXPECT_EQ(d->SetPropertyAuto(99, 0), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(d->SetProperty(KZTCapture::Device::PROPERTY_COLOR_BRIGHTNESS, 5), 0);
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_INFO),
              (std::vector<std::string>{"SetProperty PROPERTY_COLOR_GAIN = 40",
                                        "SetPropertyAuto PROPERTY_COLOR_WHITE_BALANCE = auto",
                                        "SetProperty PROPERTY_COLOR_BRIGHTNESS = 5"}));
    float value = 0;
    EXPECT_EQ(d->QueryProperty(KZTCapture::Device::PROPERTY_COLOR_GAIN, &value), 0);
    EXPECT_EQ(value, 40);
    kztFixtureClearEvents();
    d->RestorePropertiesUponFocus();
    // The restore goes by property number, values before automatic modes, and not by the order of
    // setting, which was 10, 7, 2.
    EXPECT_EQ(events(), "set 2=5 set 10=40 auto 7=1");

    // The reset of an M710 with colour and depth sets back what differs from the defaults, and
    // those sets are recorded too.
    kztFixtureClearEvents();
    d->ResetProperties(0);
    // Both values go back to 1. The automatic mode of property 7 is not part of the reset, so its
    // record stays and the next restore sends it again.
    EXPECT_EQ(events(), "set 2=1 set 10=1");
    kztFixtureClearEvents();
    d->RestorePropertiesUponFocus();
    EXPECT_EQ(events(), "set 2=1 set 10=1 auto 7=1");

    // A device lives on after the converter; its release ends the older device.
    c->Release();
    EXPECT_EQ(events(), "set 2=1 set 10=1 auto 7=1 capture gone");
    d->Release();
    EXPECT_EQ(events(), "set 2=1 set 10=1 auto 7=1 capture gone device gone");
}

// A 1.3 device has automatic-mode queries, reset and restore of its own. The converter therefore
// passes them through: "reset 3" arrives as one call instead of single sets, and nothing is
// logged.
TEST_F(SdkCaptureConverter, Version13ForwardsTheDeviceOperations) {
    KZTCapture* c = capture("zlxc13");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dynamic_cast<CaptureV2Converter*>(c)->Version(), 13);
    EXPECT_EQ(c->SubscribeCaptureCallbacks(nullptr), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(c->UnsubscribeCaptureCallbacks(nullptr), KZT_STATUS_PARAM_UNSUPPORTED);
    KZTCapture::Device* d = c->CreateDevice(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->SetProperty(KZTCapture::Device::PROPERTY_COLOR_GAIN, 40), 0);
    EXPECT_EQ(d->SetPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_GAIN, 1), 0);
    int32_t automatic = 0;
    EXPECT_EQ(d->QueryPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_GAIN, &automatic), 0);
    EXPECT_EQ(automatic, 1);
    EXPECT_EQ(d->QueryPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_GAIN, nullptr), KZT_STATUS_HANDLE_INVALID);
    d->ResetProperties(3);
    d->RestorePropertiesUponFocus();
    EXPECT_EQ(events(), "set 10=40 auto 10=1 reset 3 restore");
    EXPECT_TRUE(logger_.Messages(tqsdk::LOG_INFO).empty());
    d->Release();
    c->Release();
}

// The same module file described as version 1.4 or 2.0 is handed out as it is.
TEST_F(SdkCaptureConverter, NewerVersionsAreNotWrapped) {
    start();
    const std::string core = install("core", "m/libkzt_fixture_core.so");
    ASSERT_EQ(session_->LoadImplFromFile(wide(core).c_str()), KZT_STATUS_NO_ERROR);
    const std::string older = install("zlxc13", "m/libkzt_fixture_zlxc13.so");
    // The module is opened directly to reach its export table, which lives in the module's memory.
    // The library therefore stays loaded until the last copy of the table has been unregistered.
    HMODULE module = LoadLibraryW(wide(older).c_str());
    ASSERT_NE(module, nullptr);
    const auto* table =
        reinterpret_cast<const KZTSessionService::DLLExportTable*>(GetProcAddress(module, "KZTDLLExportTable"));
    ASSERT_NE(table, nullptr);
    for (KZTSession::ImplVersion version : {KZTSession::ImplVersion{1, 4}, KZTSession::ImplVersion{2, 0}}) {
        SCOPED_TRACE(version.major * 10 + version.minor);
        KZTSessionService::DLLExportTable copy = *table;
        // Cuts the copy off from any tables chained behind the original, so that one changed table
        // is registered and no other.
        copy.next = nullptr;
        copy.desc.version = version;
        copy.desc.merit = 1000;
        ASSERT_EQ(session_->LoadImplFromTable(&copy), KZT_STATUS_NO_ERROR);
        void* made = nullptr;
        ASSERT_EQ(session_->CreateImpl(nullptr, KZTFourCC("ZLXC"), kztCuid::KZTCapture, &made), KZT_STATUS_NO_ERROR);
        auto* c = static_cast<KZTCapture*>(made);
        EXPECT_EQ(dynamic_cast<CaptureV2Converter*>(c), nullptr);
        // A wrapped object answers id 0 with the older object, another pointer. Getting `made`
        // back shows that there is no wrapper.
        EXPECT_EQ(c->QueryInstance(0), made);
        c->Release();
        // The session was given the address of `copy`, a local of this pass. It has to be
        // unregistered before the pass ends, and after the object made from it is released.
        session_->UnloadImplFromTable(&copy);
    }
    FreeLibrary(module);
}

}  // namespace
