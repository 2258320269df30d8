// The device set walker over the device-node stand-in (no camera attached: the system nodes only).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/setupapi_sim.h"
#include "service/common/DeviceEnumerator.h"
#include "service/common/Win32Exception.h"

namespace {

using quorin::win32::DeviceEnumerator;
using quorin::win32::Win32Exception;

constexpr DWORD kFlags = DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE;

class DeviceEnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() / ("device_enumerator_test_" + std::to_string(::getpid()));
        std::ofstream(path_) << "none\n";
        ::setenv("HX_SIMCAM_CONFIG", path_.c_str(), 1);
        platform::setupapi::ResetSimulation();
    }
    void TearDown() override {
        platform::setupapi::ResetSimulation();
        ::unsetenv("HX_SIMCAM_CONFIG");
        std::filesystem::remove(path_);
    }
    std::filesystem::path path_;
};

TEST_F(DeviceEnumeratorTest, WalksEveryMemberOnceAndDestroysTheSet) {
    HDEVINFO set = nullptr;
    {
        DeviceEnumerator devices(nullptr, nullptr, kFlags);
        size_t count = 0;
        DWORD previous = 0;
        while (auto device = devices.Next()) {
            EXPECT_EQ(device->data.cbSize, sizeof(SP_DEVINFO_DATA));
            EXPECT_NE(device->data.DevInst, previous);
            previous = device->data.DevInst;
            set = device->set;
            ++count;
        }
        EXPECT_EQ(count, platform::setupapi::SystemNodeIds().size());
        EXPECT_FALSE(devices.Next());  // stays at the end
    }
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceEnumeratorTest, FailuresThrowWithTheCallAndCode) {
    try {
        DeviceEnumerator devices(nullptr, nullptr, DIGCF_PRESENT);
        FAIL() << "made a set of one class without naming the class";
    } catch (const Win32Exception& e) {
        EXPECT_EQ(e.Context(), "SetupDiGetClassDevs");
        EXPECT_EQ(e.Code(), ERROR_INVALID_PARAMETER);
    }

    platform::setupapi::FailEnumerationAt(1, ERROR_GEN_FAILURE);
    DeviceEnumerator devices(nullptr, nullptr, kFlags);
    EXPECT_TRUE(devices.Next());
    try {
        devices.Next();
        FAIL() << "no failure at member 1";
    } catch (const Win32Exception& e) {
        EXPECT_EQ(e.Context(), "SetupDiEnumDeviceInfo");
        EXPECT_EQ(e.Code(), ERROR_GEN_FAILURE);
    }
    EXPECT_TRUE(devices.Next());  // the member after the failed one
}

}  // namespace
