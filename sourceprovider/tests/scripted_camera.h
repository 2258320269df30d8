#pragma once
// The base of the suites over the scripted capture module: the sandbox with the module installed
// and its script reached, the wrapper connected to the scripted camera, and the one teardown, in
// the order the wrapper's and the providers' threads need.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "fixture/ScriptedModule.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/perception_host.h"
#include "platform/winrt_threading.h"
#include "sourceprovider/DeviceWrapper.h"

namespace sptest {

class ScriptedCameraTest : public ::testing::Test {
protected:
    // A sandbox named after `pattern` with the module listed at version major.minor, and its
    // script, reset; the test scripts the camera before it connects.
    void OpenSandbox(const char* pattern, uint32_t major, uint32_t minor) {
        sandbox_.emplace(pattern, hxtest::ServiceSandbox::Scope::Process);
        ASSERT_TRUE(sandbox_->ok());
        const std::string module = spfixture::InstallModule(sandbox_->dir());
        ASSERT_TRUE(spfixture::WriteDispatch(u"HX7C", KZTFourCC("HX7C"), major, minor, module));
        world_ = spfixture::LoadWorld(module, handle_);
        ASSERT_NE(world_, nullptr);
    }
    // A new wrapper connected to the camera as the script has it now.
    void ConnectWrapper() {
        wrapper_.reset();
        platform::winrt::WaitThreadPoolIdle();
        wrapper_ = std::make_shared<TavrixCam::M710DeviceWrapper>();
        ASSERT_TRUE(wrapper_->ConnectToCamera());
        platform::winrt::WaitThreadPoolIdle();
    }
    // Once the test's providers are closed: the host forgets them, the wrapper goes after the work
    // items under way have ended (its last release waits for its own), then the module and the
    // sandbox.
    void CloseSandbox() {
        platform::winrt::PerceptionHost::Instance().Reset();
        platform::winrt::WaitThreadPoolIdle();
        wrapper_.reset();
        platform::winrt::WaitThreadPoolIdle();
        if (handle_) FreeLibrary(handle_);
        handle_ = nullptr;
        sandbox_.reset();
    }

    std::optional<hxtest::ServiceSandbox> sandbox_;
    HMODULE handle_ = nullptr;
    spfixture::World* world_ = nullptr;
    std::shared_ptr<TavrixCam::DeviceWrapperBase> wrapper_;
};

}  // namespace sptest
