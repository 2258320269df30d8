#pragma once
// A scripted service class registered in this process for the length of a test, and a private
// runtime folder for its endpoint.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ScriptedService.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/com.h"

namespace clienttest {

// Threads in this process now.
inline int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Whether the process comes down to `count` threads within 10 s: a thread that was joined may
// still be leaving the kernel for a moment.
inline bool ThreadsComeDownTo(int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ThreadCount() > count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ThreadCount() == count;
}

class ScriptedClass : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_.emplace("hxcli-XXXXXX", hxtest::ServiceSandbox::Scope::Runtime);
        ASSERT_TRUE(sandbox_->ok());
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        script_ = std::make_shared<CameraScript>();
        IClassFactory* factory = NewScriptedFactory(script_);
        ASSERT_EQ(CoRegisterClassObject(CLSID_ScriptedService, factory, CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
        factory->Release();
    }
    void TearDown() override {
        CoRevokeClassObject(cookie_);
        CoUninitialize();
        sandbox_.reset();
    }

    std::optional<hxtest::ServiceSandbox> sandbox_;
    DWORD cookie_ = 0;
    std::shared_ptr<CameraScript> script_;
};

}  // namespace clienttest
