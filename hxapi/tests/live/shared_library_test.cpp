// The camera object as a caller of the shared library sees it: only the exported interface
// headers, cross casts between facets across the library boundary, and the hidden internals.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "hxapi/HXAPI.h"

namespace {

TEST(LiveSharedLibrary, CallerReachesEveryFacetOfALiveCamera) {
    EXPECT_EQ(HXCreate(static_cast<HXPlatform>(1)), nullptr);
    HXAPI* camera = HXCreate(HX_PLATFORM_LIVE);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->getPlatform(), HX_PLATFORM_LIVE);

    HXPrivate* maintenance = dynamic_cast<HXPrivate*>(camera);
    ASSERT_NE(maintenance, nullptr);
    ASSERT_NE(camera->getHardwareInterface(), nullptr);
    ASSERT_NE(camera->getThirdInterface(), nullptr);
    EXPECT_EQ(camera->getFileInterface(), nullptr);
    EXPECT_EQ(dynamic_cast<HXAPI*>(camera->getHardwareInterface()), camera);

    maintenance->setLastErrorStatus(HX_FILE_ERROR);
    EXPECT_EQ(camera->getLastErrorStatus(), HX_FILE_ERROR);
    EXPECT_STREQ(camera->getLastErrorText(), "User specified error");
    HXCalibIntrinsicsRectified intrinsics;
    EXPECT_FALSE(camera->getThirdInterface()->getCalibIntrinsicsRectThird(intrinsics));
    EXPECT_STREQ(camera->getLastErrorText(),
                 "getCalibIntrinsicsRectThird(...) requires valid calibration data");
    HXDestroy(camera);
    HXDestroy(nullptr);
}

TEST(LiveSharedLibrary, EntryPointsAreExportedAndTheObjectIsNot) {
    void* self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    EXPECT_NE(dlsym(self, "_Z8HXCreate10HXPlatform"), nullptr);
    EXPECT_NE(dlsym(self, "_Z9HXDestroyP5HXAPI"), nullptr);
    EXPECT_NE(dlsym(self, "_Z20HXGetNumberOfCamerasb"), nullptr);
    EXPECT_NE(dlsym(self, "_Z23HXGetCameraSerialNumberi"), nullptr);
    EXPECT_NE(dlsym(self, "_ZTI9HXPrivate"), nullptr);  // the cross cast's type information
    EXPECT_EQ(dlsym(self, "_ZN7HX7ImplC1Ev"), nullptr);
    EXPECT_EQ(dlsym(self, "_ZN13HXCameraStateC1Ev"), nullptr);
    dlclose(self);
}

// A refusal that the operation throws reaches the caller as the library's exception, caught by
// its name from the exported header; the last error stays.
TEST(LiveSharedLibrary, ARefusedZToDisparityConstantIsCaughtAsHXError) {
    void* self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    EXPECT_NE(dlsym(self, "_ZTI7HXError"), nullptr) << "the exception's type information is exported";
    dlclose(self);

    HXAPI* camera = HXCreate(HX_PLATFORM_LIVE);
    ASSERT_NE(camera, nullptr);
    dynamic_cast<HXPrivate*>(camera)->setLastErrorStatus(HX_FILE_ERROR);
    bool caught = false;
    try {
        camera->getZToDisparityConstant();
    } catch (const HXError& error) {
        caught = true;
        EXPECT_EQ(error.status, HX_INVALID_CALIBRATION);
        EXPECT_STREQ(error.message, "getZToDisparityConstant(...) requires valid calibration data");
    } catch (...) {
        ADD_FAILURE() << "an exception of another type";
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(camera->getLastErrorStatus(), HX_FILE_ERROR);
    HXDestroy(camera);
}

}  // namespace
