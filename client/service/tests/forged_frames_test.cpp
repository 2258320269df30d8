// A client of a service process that forges its frames' descriptions: the frame reader refuses
// each one that does not fit the pool with one ERROR record, reads the one that does, and the
// client process goes on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "ScriptedService.h"
#include "client/service/ActiveStreamClient.h"
#include "client/service/FrameReader.h"
#include "client/service/PlatformClient.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "service/ZtServiceMavoProxyStub.h"

namespace {

// Registers the forging executable in the registry as the local server of CLSID_ScriptedService,
// then drives it as an ordinary client would. SetUp writes the class entries through SetText and
// joins the multithreaded apartment; the test opens a stream on the first device and makes a
// device count request, during which the server delivers its frames. The reader passes accepted
// images to a lambda that copies them, while refusals are counted from the recorded log. TearDown
// finds the server by the pid it left in the sandbox directory, so that directory has to outlive
// the server.
void SetText(const std::u16string& key, const char16_t* name, const std::string& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    const std::u16string text = platform::toUtf16(value);
    // The size is in bytes and includes the terminating zero: a two-letter value is (2 + 1) * 2 =
    // 6 bytes.
    ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(handle);
}

class ForgedFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        RegisterZtServiceMavoProxyStubs();
        sandbox_.emplace("hxforged-XXXXXX", hxtest::ServiceSandbox::Scope::Process);
        ASSERT_TRUE(sandbox_->ok());
        dir_ = sandbox_->dir().string();
        ::setenv("HX_TEST_SERVER_LOG", (dir_ + "/server.pid").c_str(), 1);
        const std::u16string key = u"CLSID\\" + platform::guidToU16String(clienttest::CLSID_ScriptedService);
        // A null value name writes the key's default value; only ServerExecutable below is a named
        // value.
        SetText(key, nullptr, "Forging service");
        SetText(key + u"\\LocalServer32", nullptr, HX_FORGING_SERVER);
        SetText(key + u"\\LocalServer32", u"ServerExecutable", HX_FORGING_SERVER);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        pid_t pid = 0;
        // The pid keeps its 0 when the server never started or wrote no file. That 0 must not
        // reach a kill call, where it would mean the caller's own process group.
        std::ifstream(dir_ + "/server.pid") >> pid;
        if (pid > 0) hxtest::KillAndWait(pid);
        ::unsetenv("HX_TEST_SERVER_LOG");
        // The directory goes last, because the pid file read above lies in it.
        sandbox_.reset();
    }

    std::optional<hxtest::ServiceSandbox> sandbox_;
    std::string dir_;
};

TEST_F(ForgedFrames, AreRefusedWithOneErrorEachAndTheFittingOneIsRead) {
    kivtest::RecordingLogger log;
    std::vector<std::string> images;
    kiv::FrameReader reader(
        [&](const kiv::FrameView& frame) {
            // Copies the image out during the callback, so the checks after EndStream do not
            // depend on the mapping.
            images.emplace_back(reinterpret_cast<const char*>(frame.data), size_t(frame.size));
        },
        [](_Zt3dBufferFlag) {});
    const auto handler = reader.Handler();
    {
        // The inner scope releases the stream, device and platform objects before the reader ends
        // its stream and the results are counted.
        kiv::com::PlatformClient platform(clienttest::CLSID_ScriptedService);
        const auto device = platform.GetCaptureDevice(0, 0);
        const auto profiles = device->Profiles(false, kiv::ClientPriorityType(1), kiv::ClientType(1));
        ASSERT_FALSE(profiles.empty());
        kiv::StreamStartParameters request;
        request.handler = handler;
        request.profileSet = kiv::ProfileSet::Of({profiles[0]}, false);
        auto stream = device->AddClient(request);
        ASSERT_TRUE(stream);
        // This call sets off the deliveries: the server sends all seven frames inside
        // QueryDeviceNum before it answers. A second call here would deliver the fitting frame
        // again and break the image count below.
        EXPECT_EQ(platform.DeviceCount(0), 1) << "every forged delivery was answered S_OK";
        stream->Shutdown();
    }
    reader.EndStream();
    ASSERT_EQ(images.size(), 1u);
    // The fitting plane is 16 x 16 at 4 bytes a pixel, so the image is exactly 1024 bytes.
    EXPECT_EQ(images[0], std::string(16 * 16 * 4, 'F'));
    int errors = 0;
    std::string text;
    for (const auto& r : log.Records()) {
        errors += r.level == tqsdk::LOG_ERROR;
        if (r.level == tqsdk::LOG_ERROR) text += r.message + "\n";
    }
    // Six forgeries, one record each: two block numbers, two offsets, one oversized plane and one
    // wrong pool id. The text lists the messages when the count is off.
    EXPECT_EQ(errors, 6) << text;
}

}  // namespace
