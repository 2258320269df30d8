// The advanced camera control factory and its control over a scripted service: ids, counts,
// records and the temperature query's size protocol, without an SDK session.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "AdvancedCameraControl.h"
#include "ScriptedBackend.h"

namespace {

namespace fs = std::filesystem;

// Each test starts with a factory over a service of one scripted device whose property value is
// 41.5. The fixture holds the factory's creating reference and gives it back in TearDown; a test
// that gives it back itself has to null factory_. The script stays shared with the factory, so
// later changes to it reach the calls that follow.
class AdvancedControl : public ::testing::Test {
  protected:
    void SetUp() override {
        script_->devices.push_back(device_);
        device_->value = 41.5f;
        factory_ = new hx7::AdvancedCameraControlFactory(camtest::ScriptedPlatform(script_),
                                                         kiv::camera::MakeCamera());
    }
    void TearDown() override {
        if (factory_) factory_->Release();
    }

    std::shared_ptr<camtest::PlatformScript> script_ = std::make_shared<camtest::PlatformScript>();
    std::shared_ptr<camtest::DeviceScript> device_ = std::make_shared<camtest::DeviceScript>();
    KZTAdvancedCameraControlFactory* factory_ = nullptr;
};

TEST_F(AdvancedControl, TheFactoryAndTheControlAnswerTheirIdsAndTheAddReferenceFace) {
    for (uint32_t id : {0u, 0x46434341u, 0x46434342u}) EXPECT_EQ(factory_->QueryInstance(id), factory_) << id;
    EXPECT_EQ(factory_->QueryInstance(1), nullptr);
    // The id query gives an untyped pointer, so this cast holds only if the factory returns the
    // address of its KZTAddRef base and not that of the whole object.
    auto* addRef = static_cast<KZTAddRef*>(factory_->QueryInstance(0x53534142));
    ASSERT_NE(addRef, nullptr);
    // AddRef reports the new count: one reference from creation plus this one makes 2. The Release
    // that follows returns to 1, which the rest of the test relies on.
    EXPECT_EQ(addRef->AddRef(), 2);
    factory_->Release();

    KZTAdvancedCameraControl* control = factory_->CreateAdvancedCameraControl(0);
    ASSERT_NE(control, nullptr);
    for (uint32_t id : {0u, 1u}) EXPECT_EQ(control->QueryInstance(id), control) << id;
    EXPECT_EQ(control->QueryInstance(0x46434341), nullptr);
    auto* controlRef = static_cast<KZTAddRef*>(control->QueryInstance(0x53534142));
    ASSERT_NE(controlRef, nullptr);
    EXPECT_EQ(controlRef->AddRef(), 2);
    control->Release();
    // The control outlives its factory.
    factory_->Release();
    // Both references are gone by now; without the null, TearDown would release a destroyed
    // factory.
    factory_ = nullptr;
    int32_t size = 12;
    KZTTemperatureRecord record{};
    EXPECT_EQ(control->QueryTemperature(&record, &size), 0);
    control->Release();
}

TEST_F(AdvancedControl, CountsRecordsAndControlsFollowTheServicesCount) {
    EXPECT_EQ(factory_->QueryDeviceCount(), 1);
    KZTCapture::DeviceInfo info;
    EXPECT_EQ(factory_->QueryDeviceInfo(1, &info), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(factory_->QueryDeviceInfo(-1, &info), KZT_STATUS_ITEM_UNAVAILABLE);
    // A null record is reported only with a usable index, and with a status of its own.
    EXPECT_EQ(factory_->QueryDeviceInfo(0, nullptr), KZT_STATUS_PARAM_UNSUPPORTED);
    ASSERT_EQ(factory_->QueryDeviceInfo(0, &info), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(std::u16string(info.name), camtest::ScriptedName(0));
    EXPECT_EQ(info.deviceModel, KZTCapture::DEVICE_MODEL_M710);
    EXPECT_EQ(factory_->CreateAdvancedCameraControl(1), nullptr);
    EXPECT_EQ(factory_->CreateAdvancedCameraControl(-1), nullptr);
    // The count is read from the service on each call, not kept from creation: the same factory
    // goes from 1 to 0 here and then refuses index 0.
    script_->count = 0;
    EXPECT_EQ(factory_->QueryDeviceCount(), 0);
    EXPECT_EQ(factory_->CreateAdvancedCameraControl(0), nullptr);
}

TEST_F(AdvancedControl, TheTemperatureQueryTellsItsSizeAndWritesOneRecord) {
    KZTAdvancedCameraControl* control = factory_->CreateAdvancedCameraControl(0);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->QueryTemperature(nullptr, nullptr), KZT_STATUS_HANDLE_INVALID);
    // Much larger than the 12-byte record, so a write past the record lands in bytes the test can
    // inspect.
    unsigned char buffer[100];
    const struct {
        int32_t size;
        bool withBuffer;
        kztStatus status;
        // A size that is too small is replaced by the needed 12, while a sufficient one is left
        // alone: 100 stays 100. Size is judged before the buffer, so 0 without a buffer asks for
        // room and 12 without one is an invalid handle. The -1 row needs a signed comparison;
        // taken as unsigned it would pass for a huge buffer.
        int32_t sizeAfter;
    } rows[] = {
        {0, false, KZT_STATUS_ALLOC_FAILED, 12}, {11, true, KZT_STATUS_ALLOC_FAILED, 12},
        {-1, true, KZT_STATUS_ALLOC_FAILED, 12}, {12, false, KZT_STATUS_HANDLE_INVALID, 12},
        {12, true, KZT_STATUS_NO_ERROR, 12},     {100, true, KZT_STATUS_NO_ERROR, 100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << row.size << (row.withBuffer ? " with" : " without") << " a buffer");
        // Refilled for each row, so bytes written by an earlier row cannot pass for this one's.
        std::memset(buffer, 0xEE, sizeof buffer);
        int32_t size = row.size;
        EXPECT_EQ(control->QueryTemperature(row.withBuffer ? buffer : nullptr, &size), row.status);
        EXPECT_EQ(size, row.sizeAfter);
        if (row.status == KZT_STATUS_NO_ERROR) {
            KZTTemperatureRecord record;
            // Copied out because a plain byte array has no guarantee of the record's alignment.
            std::memcpy(&record, buffer, sizeof record);
            EXPECT_EQ(record.deviceModel, 0x0020000Fu);
            EXPECT_EQ(record.reserved, 0u);
            EXPECT_EQ(record.temperature, 41.5f);
            EXPECT_EQ(buffer[12], 0xEE) << "one record only";
            EXPECT_EQ(device_->propertyAsked, 0x040003E8u);
        } else {
            EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
        }
    }
    // A camera gone after the control was made.
    script_->count = 0;
    int32_t size = 12;
    // The buffer is large enough, so the status comes from the missing device and not from the
    // size check.
    EXPECT_EQ(control->QueryTemperature(buffer, &size), KZT_STATUS_DEVICE_FAILED);
    control->Release();
}

// No service in this process's private registry: the export cannot connect and gives null.
TEST(AdvancedControlExport, WithoutAServiceTheExportGivesNull) {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    const fs::path dir = fs::temp_directory_path() / ("advanced_control_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("HX_REGISTRY_PATH", (dir / "registry").c_str(), 1);
    EXPECT_EQ(GetKZTAdvancedCameraControlFactory(), nullptr);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
