// Entry points and the frame of the live camera object: creation per platform value, facets,
// destruction, the last-error record and the operations not built yet.

#include <gtest/gtest.h>

#include <string>

#include "core/HXLog.h"
#include "core/MemoryAppender.h"
#include "frame/HXMemoryAllocator.h"
#include "hxapi/HXAPI.h"
#include "live/HX7Impl.h"

namespace {

// HXCreate reports a platform it does not serve by returning null, so the caller has no object to
// ask for an error text. The values cover a negative one, small ones and a large one; 2 is left
// out, so nothing is pinned for it here.
TEST(LiveEntryPoints, CreateGivesALiveCameraOnlyForPlatformZero) {
    for (int value : {-1, 1, 3, 1000}) {
        EXPECT_EQ(HXCreate(static_cast<HXPlatform>(value)), nullptr) << value;
    }
    HXAPI* camera = HXCreate(HX_PLATFORM_LIVE);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->getPlatform(), HX_PLATFORM_LIVE);
    // The tests below rely on this concrete type to reach the object's state from an HXAPI
    // pointer.
    EXPECT_NE(dynamic_cast<HX7Impl*>(camera), nullptr);
    EXPECT_EQ(camera->getLastErrorStatus(), HX_NO_ERROR);
    EXPECT_STREQ(camera->getLastErrorText(), "");
    HXDestroy(camera);
}

// There is no assertion: the test passes if the call returns without a crash.
TEST(LiveEntryPoints, DestroyIgnoresNull) { HXDestroy(nullptr); }

TEST(LiveEntryPoints, TwoObjectsHaveTheirOwnLastError) {
    HXAPI* a = HXCreate(HX_PLATFORM_LIVE);
    HXAPI* b = HXCreate(HX_PLATFORM_LIVE);
    ASSERT_NE(a, b);
    HXCalibIntrinsicsRectified r;
    // A fresh object has no calibration, so this call fails without a camera and gives one object
    // an error. The other must still report none, which shows that the record belongs to the
    // object and not to the process.
    EXPECT_FALSE(a->getCalibIntrinsicsZ(r));
    EXPECT_EQ(a->getLastErrorStatus(), HX_INVALID_CALIBRATION);
    EXPECT_EQ(b->getLastErrorStatus(), HX_NO_ERROR);
    HXDestroy(a);
    HXDestroy(b);
}

TEST(LiveEntryPoints, FacetsAreStableSubObjectsOfOneObject) {
    HXAPI* camera = HXCreate(HX_PLATFORM_LIVE);
    auto* impl = dynamic_cast<HX7Impl*>(camera);
    ASSERT_NE(impl, nullptr);
    // Both sides go through void* so that raw addresses are compared; typed pointers would be
    // adjusted to a common base first and would hide an offset.
    EXPECT_EQ(static_cast<void*>(camera), static_cast<void*>(impl));  // HXAPI is the first base

    HXHardware* hardware = camera->getHardwareInterface();
    HXThird* third = camera->getThirdInterface();
    HXEmitter* emitter = camera->getEmitterInterface();
    ASSERT_NE(hardware, nullptr);
    ASSERT_NE(third, nullptr);
    ASSERT_NE(emitter, nullptr);
    // Asking again must give the same pointer: a facet is part of the camera object, not something
    // allocated for each call.
    EXPECT_EQ(camera->getHardwareInterface(), hardware);
    EXPECT_EQ(camera->getThirdInterface(), third);
    EXPECT_EQ(camera->getEmitterInterface(), emitter);
    // A live camera has no file facet. The getter says so with null, in agreement with the failed
    // cast to HXFile further down.
    EXPECT_EQ(camera->getFileInterface(), nullptr);
    // Distinct sub-objects that all lead back to the same object.
    EXPECT_NE(static_cast<void*>(hardware), static_cast<void*>(camera));
    EXPECT_NE(static_cast<void*>(third), static_cast<void*>(hardware));
    EXPECT_EQ(dynamic_cast<HX7Impl*>(third), impl);
    EXPECT_EQ(dynamic_cast<HX7Impl*>(emitter), impl);

    // The camera information tool reaches HXPrivate by a cross cast.
    HXPrivate* maintenance = dynamic_cast<HXPrivate*>(camera);
    ASSERT_NE(maintenance, nullptr);
    // The static_cast finds the base at compile time, so equality shows that the run-time cross
    // cast reached the very same sub-object.
    EXPECT_EQ(maintenance, static_cast<HXPrivate*>(impl));
    EXPECT_EQ(dynamic_cast<HXFile*>(camera), nullptr);

    // The Third facet answers from the same state as HXAPI.
    HXCalibIntrinsicsRectified r;
    // The call fails on the facet and the error is read through HXAPI, so both interfaces write to
    // one last-error record.
    EXPECT_FALSE(third->getCalibIntrinsicsRectThird(r));
    EXPECT_EQ(camera->getLastErrorStatus(), HX_INVALID_CALIBRATION);
    HXDestroy(camera);
}

TEST(LiveEntryPoints, PlatformCameraFacetOnlyWhileTheHeadReportsOne) {
    HXAPI* camera = HXCreate(HX_PLATFORM_LIVE);
    HXPrivate* maintenance = dynamic_cast<HXPrivate*>(camera);
    EXPECT_EQ(camera->getPlatformCameraInterface(), nullptr);
    // This succeeds with no device open, which lets the test switch the facet on and off. The
    // getter decides at the time of each call: null at support 0, a pointer at 1, and null again
    // once support is back at 0.
    ASSERT_TRUE(maintenance->setPlatformCameraSupport(1, false));
    HXPlatformCamera* platform = camera->getPlatformCameraInterface();
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(dynamic_cast<HXAPI*>(platform), camera);
    EXPECT_EQ(platform->getPlatformCameraWidth(), 0);
    ASSERT_TRUE(maintenance->setPlatformCameraSupport(0, false));
    EXPECT_EQ(camera->getPlatformCameraInterface(), nullptr);
    HXDestroy(camera);
}

TEST(LiveEntryPoints, LastErrorRecordThroughTheInterfaces) {
    HXAPI* camera = HXCreate(HX_PLATFORM_LIVE);
    // A status set by hand gets a fixed text in place of a description of a real failure.
    // HX_FILE_ERROR then serves as a marker: the calls that follow either leave it standing or
    // clear it.
    dynamic_cast<HXPrivate*>(camera)->setLastErrorStatus(HX_FILE_ERROR);
    EXPECT_EQ(camera->getLastErrorStatus(), HX_FILE_ERROR);
    EXPECT_STREQ(camera->getLastErrorText(), "User specified error");
    // A plain accessor leaves the record alone; a trapped success clears it.
    EXPECT_FALSE(camera->isCalibrationValid());
    EXPECT_EQ(camera->getLastErrorStatus(), HX_FILE_ERROR);
    CalibRectParameters copy;
    // The copy succeeds even though the calibration was just reported as not valid, unlike
    // getCalibIntrinsicsZ, which fails on a fresh object. That makes it a handy trapped success
    // for clearing the record.
    EXPECT_TRUE(camera->getCalibRectParameters(copy));
    EXPECT_EQ(camera->getLastErrorStatus(), HX_NO_ERROR);
    EXPECT_STREQ(camera->getLastErrorText(), "");
    HXDestroy(camera);
}

// The operations of a fresh object: state accessors give the state's defaults; operations whose
// work is not in this build fail cleanly through the trap and never claim success.
TEST(LiveEntryPoints, FreshObjectAnswersFromItsState) {
    // The object is built directly rather than through HXCreate, because the checks below also
    // read members such as recorder, stage and modeTables that HXAPI does not offer.
    HX7Impl camera;
    EXPECT_STREQ(camera.getFirmwareVersionString(), "");
    EXPECT_STREQ(camera.getSoftwareVersionString(), "");
    EXPECT_EQ(camera.getLRZFramerate(), 0);
    EXPECT_EQ(camera.getThirdFramerate(), 0);
    EXPECT_FALSE(camera.isZEnabled() || camera.isLeftEnabled() || camera.isRightEnabled() ||
                 camera.isThirdEnabled());
    EXPECT_TRUE(camera.isLRCropEnabled());
    EXPECT_EQ(camera.getZUnits(), 1000);
    // Both start at 1, which is neither default, so a getter that wrote nothing would be noticed.
    // The defaults 0 and 65535 span the whole uint16_t range.
    uint16_t minZ = 1, maxZ = 1;
    camera.getMinMaxZ(minZ, maxZ);
    EXPECT_EQ(minZ, 0);
    EXPECT_EQ(maxZ, 65535);
    EXPECT_EQ(camera.getDisparityMultiplier(), 32.0);
    EXPECT_FALSE(camera.isDisparityOutputEnabled());
    EXPECT_EQ(camera.getHardwareConstant(), 40);
    EXPECT_FALSE(camera.isHardwareReady());
    EXPECT_EQ(camera.getZWidth(), 0);
    EXPECT_EQ(camera.getLRWidth(), 0);
    EXPECT_EQ(camera.getThirdWidth(), 0);
    EXPECT_FALSE(camera.isRecording());
    EXPECT_EQ(camera.getRecordingInterval(), 0);
    EXPECT_EQ(camera.recorder.directory, "./recording");
    EXPECT_EQ(camera.stage.value, HX_STAGE_CREATED);
    // Creating the object acquires neither a device nor a frame set; both handles stay empty.
    EXPECT_FALSE(camera.device);
    EXPECT_FALSE(camera.frameSet);
    EXPECT_TRUE(camera.modeTables.lrzModes.empty() && camera.modeTables.thirdModes.empty() &&
                camera.modeTables.platformModes.empty());
}

TEST(LiveEntryPoints, CaptureOperationsCheckTheStageFirst) {
    HX7Impl camera;
    struct Case {
        const char* name;
        bool (*call)(HX7Impl&);
        const char* text;
    };
    // The lambdas capture nothing, so they convert to the plain function pointers of Case. Both
    // rows use one object: the refused startCapture must leave the stage as it was, or grab would
    // not give its own message next.
    const Case cases[] = {
        {"startCapture", [](HX7Impl& c) { return c.startCapture(); },
         "Must call probeConfiguration() before calling startCapture()"},
        {"grab", [](HX7Impl& c) { return c.grab(); }, "Must call startCapture() before calling grab()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call(camera));
        EXPECT_EQ(camera.getLastErrorStatus(), HX_INVALID_CALL);
        EXPECT_EQ(std::string(camera.getLastErrorText()), c.text);
    }
    // A refused grab leaves no image behind, so the getter answers null.
    EXPECT_EQ(camera.getZImage(), nullptr);
}

TEST(LiveEntryPoints, CloseAndStopWithoutCaptureSucceedQuietly) {
    // Events below error level are dropped before they reach the appender, so an empty list later
    // means that no error was logged, not that nothing was.
    hxLogger()->setLevel(log4cxx::Level::getError());
    hxtest::ScopedMemoryAppender log(hxLogger());
    {
        // The inner block ends this object's life while the appender is still listening, so the
        // check after it also covers what the destructor logs.
        HX7Impl camera;
        camera.setLastErrorStatus(HX_FILE_ERROR);
        EXPECT_TRUE(camera.stopCapture());
        EXPECT_TRUE(camera.closeDevice());
        EXPECT_EQ(camera.getLastErrorStatus(), HX_NO_ERROR);
        EXPECT_EQ(camera.stage.value, HX_STAGE_CREATED);  // closing never changes the stage
    }                                                     // destruction closes again, quietly
    EXPECT_TRUE(log.events().empty());
    HX7Impl camera;
    EXPECT_FALSE(camera.grab());  // a failure is logged once
    EXPECT_EQ(log.events().size(), 1u);
}

TEST(LiveEntryPoints, RecordingSettings) {
    HX7Impl camera;
    // Set by hand, since nothing has been recorded. The flag then tells whether the setter treated
    // a path as a new directory: the same path keeps it, another path clears it.
    camera.recorder.headerWritten = true;
    camera.setRecordingDirectory("./recording");  // the same directory changes nothing
    EXPECT_TRUE(camera.recorder.headerWritten);
    camera.setRecordingDirectory("/tmp/other");
    EXPECT_FALSE(camera.recorder.headerWritten);
    EXPECT_EQ(camera.recorder.directory, "/tmp/other");
    // Null is ignored and the previous directory stays in force.
    camera.setRecordingDirectory(nullptr);
    EXPECT_EQ(camera.recorder.directory, "/tmp/other");

    EXPECT_TRUE(camera.setRecordingFileFormat(HX_PNM));
    // PNG is refused although the enumeration names it; of the three values tried, just PNM is
    // accepted.
    EXPECT_FALSE(camera.setRecordingFileFormat(HX_PNG));
    EXPECT_FALSE(camera.setRecordingFileFormat(static_cast<HXImageFileFormat>(7)));

    // The count starts at 5 so that its reset can be seen. Even with false as first argument,
    // startRecording stores the interval and the overwrite flag and sets the count to 0; only the
    // recording state stays off.
    camera.recorder.grabCount = 5;
    camera.startRecording(false, 3, true);
    EXPECT_FALSE(camera.isRecording());
    EXPECT_EQ(camera.getRecordingInterval(), 3);
    EXPECT_TRUE(camera.recorder.overwrite);
    EXPECT_EQ(camera.recorder.grabCount, 0);
    camera.startRecording(true, 2, false);
    EXPECT_TRUE(camera.isRecording());
    camera.stopRecording();
    EXPECT_FALSE(camera.isRecording());
    // Stopping keeps the interval of the last startRecording, here 2.
    EXPECT_EQ(camera.getRecordingInterval(), 2);
    camera.takeSnapshot(false);  // no capture yet: nothing to write, nothing reported
    EXPECT_EQ(camera.getLastErrorStatus(), HX_NO_ERROR);
}

TEST(LiveEntryPoints, EveryNewObjectReturnsTheAllocatorToItsHeapPool) {
    // The allocator is one instance shared by the whole process. Creating a camera object switches
    // it back to the heap pool, so client callbacks have to be installed after HXCreate, as a mode
    // set earlier is lost.
    HXMemoryAllocator& allocator = HXMemoryAllocator::instance();
    auto yes = [](int32_t, void*) { return true; };
    auto slot = [](void**, void*) { return true; };
    auto block = [](void*, void*) { return true; };
    int context = 0;
    // The same lambda serves as create and destroy callback, because the two share a signature.
    // The context is used for its address alone.
    allocator.setMode(yes, slot, block, yes, &context);
    ASSERT_TRUE(allocator.isClientPooled());
    HXAPI* camera = HXCreate(HX_PLATFORM_LIVE);
    EXPECT_TRUE(allocator.isHeapPooled());
    EXPECT_EQ(allocator.context(), &context);  // only the mode changes
    HXDestroy(camera);
}

}  // namespace
