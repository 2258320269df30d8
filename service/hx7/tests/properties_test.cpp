// The M710 camera wrapper's properties, projection blob and platform camera over the camera module
// library and simulated cameras: every property row, its conversions and refusals, values that must
// not reach the camera, the recorded settings applied again after a reopen, concurrent callers, the
// blob field by field against the library's getters, and the platform camera's resolutions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProjectionData.h"
#include "PropertiesManager.h"
#include "RecordingLogger.h"
#include "hx7/Camera.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Exceptions.h"
#include "platform/ks.h"
#include "platform/registry.h"
#include "simcam/CameraRegistry.h"
#include "simcam/FactoryImage.h"
#include "simcam/VideoCamera.h"

// (The sanitizer options for the library's log set-up come with camera_wrapper_test.cpp.)

namespace hx7 {

// The library objects of an open wrapper, under its camera lock: the tests choose stream modes and
// fill the colour calibration as the capture path does.
struct CameraWrapperTestAccess {
    // Runs `f` with the camera lock held, so no other caller can close the camera meanwhile. The
    // platform camera is passed as a pointer because it may be null. A fatal assertion here or
    // inside `f` leaves just that function, so the calling test goes on with whatever outputs were
    // set.
    template <class F>
    static void With(CameraWrapper& wrapper, F f) {
        std::lock_guard lock(wrapper.m_cameraMutex);
        ASSERT_NE(wrapper.m_hardware, nullptr) << "the camera is not open";
        f(*wrapper.m_camera, *wrapper.m_third, wrapper.m_platformCamera, *wrapper.m_colorCalibration);
    }
    // Returns a copy taken under the lock. Indexing it with [] for an absent id adds a default
    // record to the copy and not to the wrapper's table; at() throws instead.
    static std::map<uint32_t, PropertiesManager::Record> Recorded(CameraWrapper& wrapper) {
        std::lock_guard lock(wrapper.m_cameraMutex);
        return wrapper.m_properties->Recorded();
    }
};

}  // namespace hx7

namespace {

namespace fs = std::filesystem;
using Access = hx7::CameraWrapperTestAccess;
using Info = KZTCapture::Device::PropertyInfo;

// Must match the serial in the description texts the tests write, or the wrapper and Sim() look
// for a camera that isn't there.
constexpr uint32_t kSerial = 1000001;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Owns one reference to a COM-style object and releases it at the end of the scope. Brace
// initialisation takes over the caller's reference, and `&x.p` serves as the out parameter of
// QueryInterface. Don't copy one: both copies would release the same reference.
template <class T>
struct Ptr {
    T* p = nullptr;
    ~Ptr() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
};

// A status exception of the given status whose text holds `text`; anything else fails.
template <class F>
void ExpectStatus(F call, kztStatus status, const std::string& text = {}) {
    // An exception of another type isn't caught here and fails the test in the framework. With the
    // default empty `text` the search succeeds at position 0, so only the status is compared.
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const kiv::CameraStatusException& e) {
        EXPECT_EQ(e.Status(), status) << e.what();
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

// SetUp describes one camera but opens nothing. Tests that must change the camera or its
// description beforehand do so first and then call Open().
class Props : public ::testing::Test {
protected:
    // The variables and the description have to be in place before the enumeration at the end,
    // which is what makes the library pick up this test's camera.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("hx7_properties_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        logger_.SetLevel(tqsdk::LOG_DEBUG);
        std::ofstream(dir_ / "cameras", std::ios::trunc) << "camera serial=1000001\n";
        // Dates the file one second ahead, so it looks newer than one that the previous test left
        // at the same path a moment ago.
        fs::last_write_time(dir_ / "cameras", fs::file_time_type::clock::now() + std::chrono::seconds(1));
        HXGetNumberOfCameras(true);
    }
    // The wrapper goes first, while its camera is still registered. The error-code form of
    // remove_all doesn't throw on a file system error, so clean-up can't turn a passed test into a
    // failed one.
    void TearDown() override {
        wrapper_.reset();
        simcam::CameraRegistry::instance().clear();
        ::unsetenv("HX_SIMCAM_CONFIG");
        ::unsetenv("HX_REGISTRY_PATH");
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    // Creates the wrapper on the first call and keeps it, so its recorded settings survive a later
    // Open(). The returned reference is good until TearDown resets the pointer.
    hx7::CameraWrapper& Open() {
        if (!wrapper_) wrapper_ = std::make_shared<hx7::CameraWrapper>(kSerial);
        EXPECT_EQ(wrapper_->ResumeDevice(true), KZT_STATUS_NO_ERROR);
        return *wrapper_;
    }
    // Looked up afresh on each call rather than stored, because a test may clear the registry and
    // describe the camera anew.
    static std::shared_ptr<simcam::Camera> Sim() { return simcam::CameraRegistry::instance().find(kSerial); }
    // The colour source's own picture and exposure controls.
    static std::pair<LONG, LONG> ProcAmp(LONG property) {
        Ptr<IUnknown> filter{Sim()->createKsFilter(simcam::Stream::Third)};
        Ptr<IAMVideoProcAmp> amp;
        EXPECT_EQ(filter->QueryInterface(&amp.p), S_OK);
        LONG value = 0, flags = 0;
        EXPECT_EQ(amp->Get(property, &value, &flags), S_OK);
        return {value, flags};
    }
    // Value and flags of the exposure control. The value is a power of two in seconds, the same
    // unit that property 1 uses.
    static std::pair<LONG, LONG> Exposure() {
        Ptr<IUnknown> filter{Sim()->createKsFilter(simcam::Stream::Third)};
        Ptr<IAMCameraControl> control;
        EXPECT_EQ(filter->QueryInterface(&control.p), S_OK);
        LONG value = 0, flags = 0;
        EXPECT_EQ(control->Get(CameraControl_Exposure, &value, &flags), S_OK);
        return {value, flags};
    }
    // The colour source's power-line control, on its processing unit.
    static std::pair<LONG, LONG> PowerLine() {
        Ptr<IUnknown> filter{Sim()->createKsFilter(simcam::Stream::Third)};
        Ptr<IKsTopologyInfo> topology;
        EXPECT_EQ(filter->QueryInterface(&topology.p), S_OK);
        Ptr<IUnknown> node;
        // The control isn't on the filter itself but on node 1 of its topology. The node comes
        // back as an owned reference, which `node` releases.
        EXPECT_EQ(topology->CreateNodeInstance(1, IID_IUnknown, reinterpret_cast<void**>(&node.p)), S_OK);
        Ptr<IVideoProcAmp> unit;
        EXPECT_EQ(node->QueryInterface(&unit.p), S_OK);
        LONG value = 0, flags = 0;
        EXPECT_EQ(unit->get_PowerlineFrequency(&value, &flags), S_OK);
        return {value, flags};
    }
    // A flat snapshot for before-and-after comparison: ten picture controls less ColorEnable,
    // which no property row in these tests writes, plus exposure and power line. That makes 9 + 2
    // = 11 pairs, or 22 numbers.
    static std::vector<LONG> AllControls() {
        std::vector<LONG> all;
        for (LONG p = VideoProcAmp_Brightness; p <= VideoProcAmp_Gain; ++p) {
            if (p == VideoProcAmp_ColorEnable) continue;
            const auto [value, flags] = ProcAmp(p);
            all.push_back(value), all.push_back(flags);
        }
        for (auto [value, flags] : {Exposure(), PowerLine()}) all.push_back(value), all.push_back(flags);
        return all;
    }
    // Counts records whose whole text equals `text`; Messages below matches by prefix instead.
    size_t Count(int32_t level, const std::string& text) {
        size_t n = 0;
        for (const auto& r : logger_.Records()) n += r.level == level && r.message == text;
        return n;
    }
    // The records from index `from` on whose message starts with `prefix`.
    std::vector<std::string> Messages(int32_t level, const std::string& prefix, size_t from = 0) {
        std::vector<std::string> out;
        const auto records = logger_.Records();
        for (size_t i = from; i < records.size(); ++i)
            if (records[i].level == level && records[i].message.rfind(prefix, 0) == 0)
                out.push_back(records[i].message);
        return out;
    }
    // The number of records so far. Passed as `from` to Messages, it limits the result to what was
    // logged after this point.
    size_t Mark() { return logger_.Records().size(); }

    fs::path dir_;
    kivtest::RecordingLogger logger_;
    std::shared_ptr<hx7::CameraWrapper> wrapper_;
};

// Values written through the wrapper, read back through it and, for the colour source's controls,
// through the simulated camera's own.
TEST_F(Props, EveryWritableRowReadsBack) {
    hx7::CameraWrapper& w = Open();
    // `value` is what the client sends and `readBack` what the camera then holds. They differ
    // where a fraction is cut toward zero: 3.9 reads back as 3 and -3.9 as -3.
    struct Row {
        uint32_t id;
        float value;
        float readBack;
        std::optional<LONG> procAmp;  // the colour source's control holding it
    } rows[] = {
        {2, 3.9f, 3, VideoProcAmp_Brightness},
        {2, -3.9f, -3, VideoProcAmp_Brightness},
        {3, 60, 60, VideoProcAmp_Contrast},
        {4, 70, 70, VideoProcAmp_Saturation},
        {5, -20, -20, VideoProcAmp_Hue},
        {6, 200, 200, VideoProcAmp_Gamma},
        {7, 5000, 5000, VideoProcAmp_WhiteBalance},
        {8, 40, 40, VideoProcAmp_Sharpness},
        {9, 2, 2, VideoProcAmp_BacklightCompensation},
        {10, 100, 100, VideoProcAmp_Gain},
        {11, 2, 2, std::nullopt},
        {11, 1, 1, std::nullopt},
        {204, 500, 500, std::nullopt},
        {0x20000, 0, 0, std::nullopt},
        {0x20000, 1, 1, std::nullopt},
        {0x20001, 0, 0, std::nullopt},
        {0x20001, 1, 1, std::nullopt},
        {0x20003, 1, 1, std::nullopt},
        {0x20003, 0, 0, std::nullopt},
        {0x20004, 64, 64, std::nullopt},
        {0x20005, 10, 10, std::nullopt},
        {0x20006, 100, 100, std::nullopt},
        {0x20007, 4000, 4000, std::nullopt},
    };
    // The rows run in order on one open camera. On/off rows appear with both values, so a row that
    // ignored writes would fail one of them.
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.id << " " << row.value);
        w.SetProperty(row.id, row.value);
        EXPECT_EQ(w.QueryProperty(row.id), row.readBack);
        // Where the colour source has a control of its own for the row, the value must have
        // arrived there and not just in the wrapper.
        if (row.procAmp) {
            EXPECT_EQ(ProcAmp(*row.procAmp).first, LONG(row.readBack));
        }
        // The table keeps the value as the client gave it, 3.9 and not 3, so a later restore
        // repeats the original request.
        EXPECT_EQ(Access::Recorded(w)[row.id].value, row.value);
    }
    // Setting the maximum Z kept the minimum.
    EXPECT_EQ(w.QueryProperty(0x20006), 100);

    // Colour exposure: 15.625 ms is 2^-6 s.
    w.SetPropertyAuto(1, 0, 0);
    w.SetProperty(1, -6);
    EXPECT_EQ(w.QueryProperty(1), -6);
    EXPECT_EQ(Exposure().first, -6);
    // 2^-9 s is 1.953125 ms. The library works in milliseconds, and the way back rounds the
    // logarithm, so the exponent comes out whole again.
    w.SetProperty(1, -9);
    EXPECT_EQ(w.QueryProperty(1), -9);

    // The left/right exposure and gain go to the rate that streams; the library refuses them while
    // nothing does, and so do they.
    for (uint32_t id : {0x2000Au, 0x2000Bu}) {
        ExpectStatus([&] { w.QueryProperty(id); }, -201, "while not streaming");
        ExpectStatus([&] { w.SetProperty(id, 10); }, -201, "while not streaming");
        // A refused write must leave no record, otherwise the next restore would send it again and
        // fail.
        EXPECT_FALSE(Access::Recorded(w).count(id));
    }

    // Each depth-control word on its own: the others keep their values.
    std::vector<float> before;
    // Ten ids, 0x2000D to 0x20016. Their starting values are read first, so the loop below can
    // tell a changed neighbour from one that was never touched.
    for (uint32_t id = 0x2000D; id <= 0x20016; ++id) before.push_back(w.QueryProperty(id));
    for (uint32_t id = 0x2000D; id <= 0x20016; ++id) {
        SCOPED_TRACE(id);
        // Gives 3 for the first id up to 12 for the last. The values differ from each other, so a
        // write landing in the wrong word shows, and they fit the narrowest row, 0x20012 with its
        // maximum of 31.
        const float value = float(3 + (id - 0x2000D));
        w.SetProperty(id, value);
        // Earlier writes stay in force, so the expectation builds up. After the third id, three
        // words hold new values and seven their old ones.
        before[id - 0x2000D] = value;
        for (uint32_t other = 0x2000D; other <= 0x20016; ++other)
            EXPECT_EQ(w.QueryProperty(other), before[other - 0x2000D]);
    }
}

TEST_F(Props, InformationOfEveryRow) {
    hx7::CameraWrapper& w = Open();
    // Compares one information record in full. The reserved words must be zero too, so that
    // callers don't receive stray memory.
    auto same = [](const Info& got, float min, float max, float step, float def, int32_t autoCapable) {
        EXPECT_EQ(got.min, min);
        EXPECT_EQ(got.max, max);
        EXPECT_EQ(got.step, step);
        EXPECT_EQ(got.defaultValue, def);
        EXPECT_EQ(got.isAutoCapable, autoCapable);
        EXPECT_TRUE(std::all_of(std::begin(got.reserved), std::end(got.reserved), [](int32_t r) { return r == 0; }));
    };
    // Rows whose limits are fixed numbers rather than read from the camera. They are expected to
    // be not auto-capable, hence the 0 passed below.
    struct Fixed {
        uint32_t id;
        float min, max, step, def;
    } fixed[] = {
        {0x20000, 0, 1, 1, 1},      {0x20001, 0, 1, 1, 1},    {0x20003, 0, 1, 1, 0},    {0x20004, 1, 1000, 1, 32},
        {0x20005, 0, 512, 1, 0},    {0x20006, 0, 65535, 1, 0}, {0x20007, 0, 65535, 1, 65535},
        {0x20008, 0, 1, 1, 0},      {0x20009, 0, 1, 1, 0},    {0x2000D, 0, 255, 1, 5},  {0x2000E, 0, 255, 1, 5},
        {0x2000F, 0, 1023, 1, 192}, {0x20010, 0, 1023, 1, 1}, {0x20011, 0, 1023, 1, 512}, {0x20012, 0, 31, 1, 6},
        {0x20013, 0, 1023, 1, 24},  {0x20014, 0, 1023, 1, 27}, {0x20015, 0, 1023, 1, 7}, {0x20016, 0, 2047, 1, 24},
    };
    for (const Fixed& f : fixed) {
        SCOPED_TRACE(f.id);
        same(w.QueryPropertyInfo(f.id), f.min, f.max, f.step, f.def, 0);
    }
    // The colour source's picture controls as the simulated camera states their ranges.
    const std::pair<uint32_t, LONG> picture[] = {
        {2, VideoProcAmp_Brightness}, {3, VideoProcAmp_Contrast},  {4, VideoProcAmp_Saturation},
        {5, VideoProcAmp_Hue},        {6, VideoProcAmp_Gamma},     {7, VideoProcAmp_WhiteBalance},
        {8, VideoProcAmp_Sharpness},  {9, VideoProcAmp_BacklightCompensation},
    };
    // The expected ranges are read from the same simulated camera at run time, so the test follows
    // its limits instead of repeating them.
    Ptr<IUnknown> filter{Sim()->createKsFilter(simcam::Stream::Third)};
    Ptr<IAMVideoProcAmp> amp;
    ASSERT_EQ(filter->QueryInterface(&amp.p), S_OK);
    for (auto [id, control] : picture) {
        SCOPED_TRACE(id);
        LONG min = 0, max = 0, step = 0, def = 0, caps = 0;
        ASSERT_EQ(amp->GetRange(control, &min, &max, &step, &def, &caps), S_OK);
        // Of these eight rows just white balance, id 7, is reported auto-capable. The control's
        // own `caps` is read because the call needs it but isn't compared.
        same(w.QueryPropertyInfo(id), float(min), float(max), float(step), float(def), id == 7 ? 1 : 0);
    }
    // Exposure in log2 seconds, step 1; the camera's own control is in the same unit.
    Ptr<IAMCameraControl> control;
    ASSERT_EQ(filter->QueryInterface(&control.p), S_OK);
    LONG min = 0, max = 0, step = 0, def = 0, caps = 0;
    ASSERT_EQ(control->GetRange(CameraControl_Exposure, &min, &max, &step, &def, &caps), S_OK);
    // Step 1 and the auto capability are written out here; the other three figures come from the
    // control's range.
    same(w.QueryPropertyInfo(1), float(min), float(max), 1, float(def), 1);
    // Power line in SDK units (1 for 50 Hz, 2 for 60 Hz), step 0, auto-capable.
    const Info power = w.QueryPropertyInfo(11);
    EXPECT_EQ(power.step, 0);
    EXPECT_EQ(power.isAutoCapable, 1);
    EXPECT_GE(power.min, 0);
    EXPECT_LE(power.max, 2);
    // Gains and the left/right exposure straight from the library, not auto-capable.
    for (uint32_t id : {10u, 0x2000Au, 0x2000Bu}) {
        const Info info = w.QueryPropertyInfo(id);
        EXPECT_EQ(info.isAutoCapable, 0) << id;
        // The limits come from the library and aren't repeated here. The test asks only that the
        // range isn't empty.
        EXPECT_LT(info.min, info.max) << id;
    }
    // Temperatures: the lowest and highest recorded, current within them.
    Sim()->setTemperature(31, 40);
    const Info temperature = w.QueryPropertyInfo(0x040003E8);
    EXPECT_EQ(temperature.step, 0);
    EXPECT_EQ(temperature.defaultValue, 0);
    const float current = w.QueryProperty(0x040003E8);
    // Of the two temperatures set above this row reports the first, 31. It must also lie within
    // the recorded lowest and highest, whatever was recorded before.
    EXPECT_EQ(current, 31);
    EXPECT_LE(temperature.min, current);
    EXPECT_GE(temperature.max, current);
}

// Puts both streams into known modes, reads the calibration straight from the library and expects
// the rows to return those numbers. It then changes the colour mode to show that the colour rows
// follow the current mode.
TEST_F(Props, ReadOnlyRowsFromTheCalibration) {
    hx7::CameraWrapper& w = Open();
    HXCalibIntrinsicsRectified z{}, colour{};
    HXCalibIntrinsicsNonRectified raw{};
    float zToDisparity = 0;
    // The modes have to be set before the getters are called, because the intrinsics belong to the
    // current mode. Colour starts non-rectified while the depth side is rectified, so the two
    // groups of rows are told apart.
    Access::With(w, [&](HXAPI& camera, HXThird& third, HXPlatformCamera*, hx7::CameraSection&) {
        int zw = 0, zh = 0, fps = 0, tw = 0, th = 0, tfps = 0;
        HXPixelFormat lr{}, format{};
        ASSERT_TRUE(camera.getLRZResolutionMode(true, 0, zw, zh, fps, lr));
        ASSERT_TRUE(camera.setLRZResolutionMode(true, zw, zh, fps, lr));
        ASSERT_TRUE(camera.getCalibIntrinsicsZ(z));
        ASSERT_TRUE(third.getThirdResolutionMode(false, 0, tw, th, tfps, format));
        ASSERT_TRUE(third.setThirdResolutionMode(false, tw, th, tfps, format));
        ASSERT_TRUE(third.getCalibIntrinsicsNonRectThird(raw));
        // Has to come after the rectified depth mode is set; in a non-rectified mode the library
        // throws for this constant.
        zToDisparity = camera.getZToDisparityConstant();
    });
    // Adds the angles on both sides of the principal point, measured from the pixel edge, hence
    // the 0.5. With p = 319.5, f = 580 and 640 pixels both angles are atan(320 / 580), about 28.9
    // degrees, together 57.8. The divisor's partner is pi rounded to float: the comparisons below
    // are exact and depend on it.
    auto fov = [](float p, float f, uint32_t size) {
        return float((std::atan2(p + 0.5, double(f)) + std::atan2(double(size) - p - 0.5, double(f))) * 180.0 /
                     3.1415927410125732);
    };
    EXPECT_EQ(w.QueryProperty(2000), fov(z.rpx, z.rfx, z.rw));
    EXPECT_EQ(w.QueryProperty(2001), fov(z.rpy, z.rfy, z.rh));
    // An independent check with a plain number, since an error shared by the formula above and the
    // wrapper would pass the exact comparison.
    EXPECT_NEAR(w.QueryProperty(2000), 57.7, 5.0);  // a 640-wide image at a focal length near 580
    EXPECT_EQ(w.QueryProperty(2006), z.rfx);
    EXPECT_EQ(w.QueryProperty(2007), z.rfy);
    EXPECT_EQ(w.QueryProperty(2008), z.rpx);
    EXPECT_EQ(w.QueryProperty(2009), z.rpy);
    EXPECT_EQ(w.QueryProperty(0x20009), 1);
    EXPECT_EQ(w.QueryProperty(0x2000C), zToDisparity);

    // A non-rectified colour mode: no field of view, the raw intrinsics for the rest.
    EXPECT_EQ(w.QueryProperty(0x20008), 0);
    ExpectStatus([&] { w.QueryProperty(1000); }, -3, "FOV for not rectified is not supported");
    ExpectStatus([&] { w.QueryProperty(1001); }, -3, "FOV for not rectified is not supported");
    // The same ids serve both kinds of colour mode: here 1006 and 1009 come from the raw set,
    // after the switch below from the rectified one.
    EXPECT_EQ(w.QueryProperty(1006), raw.fx);
    EXPECT_EQ(w.QueryProperty(1009), raw.py);

    Access::With(w, [&](HXAPI&, HXThird& third, HXPlatformCamera*, hx7::CameraSection&) {
        int tw = 0, th = 0, tfps = 0;
        HXPixelFormat format{};
        ASSERT_TRUE(third.getThirdResolutionMode(true, 0, tw, th, tfps, format));
        ASSERT_TRUE(third.setThirdResolutionMode(true, tw, th, tfps, format));
        ASSERT_TRUE(third.getCalibIntrinsicsRectThird(colour));
    });
    // The rows are asked again without reopening the camera, so a wrapper that held on to the mode
    // or the calibration of the earlier calls would fail here.
    EXPECT_EQ(w.QueryProperty(0x20008), 1);
    EXPECT_EQ(w.QueryProperty(1000), fov(colour.rpx, colour.rfx, colour.rw));
    EXPECT_EQ(w.QueryProperty(1001), fov(colour.rpy, colour.rfy, colour.rh));
    EXPECT_EQ(w.QueryProperty(1006), colour.rfx);
    EXPECT_EQ(w.QueryProperty(1007), colour.rfy);
    EXPECT_EQ(w.QueryProperty(1008), colour.rpx);
    EXPECT_EQ(w.QueryProperty(1009), colour.rpy);
}

TEST(PropertyConversions, ExposureAndPowerLine) {
    // Milliseconds become log2 of the seconds, rounded to the nearest whole number. 1414 ms has
    // the logarithm 0.4998 and gives 0, 1415 ms has 0.5008 and gives 1, and 0.5 ms has -10.97 and
    // gives -11.
    const std::pair<float, float> exposures[] = {{15.625f, -6}, {1000, 0}, {2000, 1}, {1414, 0}, {1415, 1},
                                                 {0.5f, -11}, {707, -1}, {706, -1}};
    for (auto [ms, sdk] : exposures) EXPECT_EQ(hx7::ExposureToLog2Seconds(ms), sdk) << ms;
    // Zero, negative numbers and NaN have no usable logarithm, so they must raise the status
    // exception rather than yield a number.
    for (float bad : {0.0f, -1.0f, kNaN})
        ExpectStatus([&] { hx7::ExposureToLog2Seconds(bad); }, -3, "failed to convert HX exposure to KIV exposure");
    const std::pair<int, int> power[] = {{50, 1}, {60, 2}, {0, 0}};
    // Both directions are checked for the same pair, so what is written as 60 Hz reads back as 2.
    for (auto [hz, sdk] : power) {
        EXPECT_EQ(hx7::PowerLineFrequencyToSdk(hz), sdk);
        EXPECT_EQ(hx7::PowerLineFrequencyToCamera(sdk), hz);
    }
    // 1 is a valid value in SDK units but not in hertz; in the list below 50 is the reverse.
    // Passing one unit where the other belongs is refused rather than converted.
    for (int bad : {1, 55, -50})
        ExpectStatus([&] { hx7::PowerLineFrequencyToSdk(bad); }, -3, "unsupported power line frequency value");
    for (int bad : {3, 50, -1})
        ExpectStatus([&] { hx7::PowerLineFrequencyToCamera(bad); }, -3, "unsupported power line frequency value");
}

TEST_F(Props, AutoModes) {
    hx7::CameraWrapper& w = Open();
    for (uint32_t id : {1u, 7u}) {
        SCOPED_TRACE(id);
        // On, off and on again, so both changes are seen whatever the starting state. The loop
        // ends with auto on for both rows, which the flag checks further down and the refused auto
        // values at the end rely on.
        for (int on : {1, 0, 1}) {
            w.SetPropertyAuto(id, on, 0);
            EXPECT_EQ(w.QueryPropertyAuto(id), std::make_pair(on == 1, 0.0f));
            const auto record = Access::Recorded(w)[id];
            // The record tells "auto switched off" apart from "mode never set"; a restore needs
            // that difference, since only a mode that was set is sent again.
            EXPECT_TRUE(record.autoModeSet);
            EXPECT_EQ(record.autoMode, on == 1);
            EXPECT_EQ(record.value, w.QueryProperty(id));  // read back after the change
        }
    }
    // The left/right auto exposure is set, but its value cannot be read back while nothing streams:
    // the mode stays recorded.
    for (int on : {0, 1}) {
        // The call throws although the mode was applied: the failure comes from reading the value
        // back afterwards. A caller can't take this exception to mean that nothing changed.
        ExpectStatus([&] { w.SetPropertyAuto(0x2000A, on, 0); }, -201, "while not streaming");
        EXPECT_EQ(w.QueryPropertyAuto(0x2000A).first, on == 1);
        EXPECT_TRUE(Access::Recorded(w).at(0x2000A).autoModeSet);
        EXPECT_EQ(Access::Recorded(w).at(0x2000A).autoMode, on == 1);
    }
    // Confirms on the camera's own controls, by their flags, that auto is really on and not just
    // recorded.
    EXPECT_EQ(ProcAmp(VideoProcAmp_WhiteBalance).second, VideoProcAmp_Flags_Auto);
    EXPECT_EQ(Exposure().second, CameraControl_Flags_Auto);

    // Power line: auto off is refused before anything is written; auto on writes 0.
    w.SetProperty(11, 2);
    ExpectStatus([&] { w.SetPropertyAuto(11, 0, 0); }, -2,
                 "Setting PROPERTY_COLOR_POWER_LINE_FREQUENCY with auto=false is not supported on M710");
    EXPECT_EQ(w.QueryProperty(11), 2);
    // The earlier SetProperty created this record without a mode. The refused call must not mark
    // it as having one, or a restore would repeat the refused request.
    EXPECT_EQ(Access::Recorded(w).at(11).autoModeSet, false);
    EXPECT_EQ(w.QueryPropertyAuto(11).first, false);
    EXPECT_EQ(PowerLine(), std::make_pair(LONG(2), LONG(VideoProcAmp_Flags_Manual)));
    w.SetPropertyAuto(11, 1, 0);
    // The library writes 0 with the control's auto flag: the control reads 0, and so does the row.
    EXPECT_EQ(PowerLine(), std::make_pair(LONG(0), LONG(VideoProcAmp_Flags_Auto)));
    EXPECT_TRUE(Access::Recorded(w).at(11).autoMode);
    EXPECT_EQ(w.QueryProperty(11), 0);
    EXPECT_EQ(w.QueryPropertyAuto(11).first, true);
    // Set as a value, 0 is the same automatic setting.
    w.SetProperty(11, 1);
    EXPECT_EQ(w.QueryPropertyAuto(11).first, false);
    w.SetProperty(11, 0);
    EXPECT_EQ(PowerLine(), std::make_pair(LONG(0), LONG(VideoProcAmp_Flags_Auto)));
    EXPECT_EQ(w.QueryProperty(11), 0);
    EXPECT_EQ(w.QueryPropertyAuto(11).first, true);

    // Auto values other than 0 and 1 are refused, the mode unchanged.
    for (int bad : {2, -1, 0x7fffffff}) {
        // The text has to name the property, so that a caller's log shows which request was turned
        // down.
        ExpectStatus([&] { w.SetPropertyAuto(7, bad, 0); }, -2, "property 7");
        EXPECT_EQ(w.QueryPropertyAuto(7).first, true);
    }
}

// Ids outside a row, and missing library objects.
TEST_F(Props, Refusals) {
    hx7::CameraWrapper& w = Open();
    ExpectStatus([&] { w.QueryProperty(12); }, -3, "property not supported");
    ExpectStatus([&] { w.QueryPropertyInfo(204); }, -3, "property not supported");
    // One list of ids per operation, as support differs by operation: 204 can be written and read
    // but has no information record, while 0x20008 can be read but not written.
    struct Case {
        const char* operation;
        std::vector<uint32_t> ids;
    } cases[] = {
        {"info", {0, 12, 203, 205, 1000, 1001, 1006, 2000, 2009, 0x20002, 0x2000C, 0x20017, 0x040003E9, 0xFFFFFFFF}},
        {"query", {0, 12, 203, 205, 1002, 1005, 1010, 2002, 2010, 0x20002, 0x20017, 0x040003E9, 0xFFFFFFFF}},
        {"auto", {2, 3, 10, 204, 1000, 0x20000, 0x2000B, 0x2000D, 0x040003E8}},
        {"set auto", {2, 3, 10, 204, 1000, 0x20000, 0x2000B, 0x2000D, 0x040003E8}},
        {"set", {0, 12, 1000, 1001, 1006, 2000, 2001, 0x20002, 0x20008, 0x20009, 0x2000C, 0x20017, 0x040003E8}},
    };
    for (const Case& c : cases) {
        for (uint32_t id : c.ids) {
            SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(id));
            ExpectStatus(
                [&] {
                    // Exactly one of the comparisons holds for a case, so each call of the lambda
                    // performs a single operation.
                    const std::string op = c.operation;
                    if (op == "info") w.QueryPropertyInfo(id);
                    if (op == "query") w.QueryProperty(id);
                    if (op == "auto") w.QueryPropertyAuto(id);
                    // 1 is a valid auto value, so the refusal can come only from the id. The same
                    // goes for the value 1 used with "set".
                    if (op == "set auto") w.SetPropertyAuto(id, 1, 0);
                    if (op == "set") w.SetProperty(id, 1);
                },
                -3, "property not supported");
        }
    }
    // A refused id must not enter the table, since the restore after a reopen goes through all
    // that is recorded there.
    EXPECT_TRUE(Access::Recorded(w).empty());

    // A closed camera hands out no hardware object.
    w.SuspendDevice();
    // Even a row with fixed limits is refused while the camera is closed. The status is the same
    // -3 as for an unknown id, so only the text tells the two apart.
    ExpectStatus([&] { w.QueryPropertyInfo(0x20000); }, -3, "HX7 handle not available");
    ExpectStatus([&] { w.QueryProperty(2); }, -3, "HX7 handle not available");
    ExpectStatus([&] { w.QueryProperty(0x20008); }, -3, "HX7 handle not available");
    ExpectStatus([&] { w.QueryPropertyAuto(1); }, -3, "HX7 handle not available");
    ExpectStatus([&] { w.SetPropertyAuto(1, 1, 0); }, -3, "HX7 handle not available");
    ExpectStatus([&] { w.SetProperty(2, 1); }, -3, "HX7 handle not available");
    // Writes to a closed camera are refused and not kept for later: the next open won't apply
    // them.
    EXPECT_TRUE(Access::Recorded(w).empty());
}

// The library's own exception for the Z-to-disparity constant reaches callers as a status exception.
TEST_F(Props, ZToDisparityWithoutValidCalibration) {
    hx7::CameraWrapper& w = Open();
    ExpectStatus([&] { w.QueryProperty(0x2000C); }, KZT_STATUS_DEVICE_FAILED, "non-rectified LRZ mode");
    Access::With(w, [](HXAPI& camera, HXThird&, HXPlatformCamera*, hx7::CameraSection&) {
        int zw = 0, zh = 0, fps = 0;
        HXPixelFormat lr{};
        ASSERT_TRUE(camera.getLRZResolutionMode(true, 0, zw, zh, fps, lr));
        ASSERT_TRUE(camera.setLRZResolutionMode(true, zw, zh, fps, lr));
    });
    EXPECT_GT(w.QueryProperty(0x2000C), 0.0f);
    Access::With(w, [](HXAPI& camera, HXThird&, HXPlatformCamera*, hx7::CameraSection&) {
        // Everything is zero but the version, which is set to the number the simulated camera's
        // calibration also carries. The refusal therefore concerns the contents and not the
        // version.
        CalibRectParameters empty{};
        empty.versionNumber = 2;
        // Taken as the object's calibration even if the flash write fails.
        static_cast<void>(dynamic_cast<HXPrivate&>(camera).setCalibRectParameters(&empty, true));
    });
    ExpectStatus([&] { w.QueryProperty(0x2000C); }, KZT_STATUS_DEVICE_FAILED, "requires valid calibration data");
}

// A value the camera takes within range but refuses: the library's text with -201 after its record.
TEST_F(Props, LibraryRefusalIsDeviceFailed) {
    hx7::CameraWrapper& w = Open();
    // Caught by hand rather than with ExpectStatus, because the exact exception type and the
    // complete text matter here, not just a status and a part of the text.
    try {
        w.SetProperty(0x2000A, 10);  // refused while nothing streams
        ADD_FAILURE() << "no exception";
    } catch (const kiv::DeviceFailedException& e) {
        EXPECT_EQ(e.Status(), KZT_STATUS_DEVICE_FAILED);
        EXPECT_EQ(std::string(e.what()),
                  "CameraException: Internal exception: Set LR Exposure needs validate frame rate while not streaming (-201)");
    }
    EXPECT_TRUE(Access::Recorded(w).empty());
    // The source place in the record is compared as plain text, so changing it in the wrapper's
    // message fails this test. The status behind the prefix is left open.
    const auto records = Messages(tqsdk::LOG_DEBUG, "HXAPI call failed at _studio/service/libkiv_camera_hx7/"
                                                    "PropertiesManager:59 with status ");
    EXPECT_EQ(records.size(), 1u);
}

// Values no row can take never reach the camera nor the recorded table.
TEST_F(Props, BadValuesNeverReachTheCamera) {
    hx7::CameraWrapper& w = Open();
    w.SetPropertyAuto(1, 0, 0);
    // The auto call above has put a record for property 1 into the table, so the comparison at the
    // end has an entry to check besides the size.
    const std::vector<LONG> controls = AllControls();
    std::vector<std::pair<uint32_t, float>> reads;
    // 0x2000A and 0x2000B are missing here because they can't be read while nothing streams.
    const uint32_t readable[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 204, 0x20000, 0x20001, 0x20003, 0x20004,
                                 0x20005, 0x20006, 0x20007, 0x2000D, 0x20012, 0x20016};
    for (uint32_t id : readable) reads.emplace_back(id, w.QueryProperty(id));
    const auto recorded = Access::Recorded(w);

    // NaN fails every ordering comparison, so a test such as value < min || value > max would let
    // it through. That is why it is tried on each row together with the infinities.
    const float anywhere[] = {kNaN, kInf, -kInf};
    // Limits are checked on the float before it is cut to an integer: 64.5 is refused for row 2,
    // though it would cut to 64. 4294967296 is 2^32, one past the unsigned 32-bit range, and
    // -2147483904 is the next float below the signed one. An empty list means that finite values
    // would meet the library's streaming refusal instead.
    struct Bad {
        uint32_t id;
        std::vector<float> values;
    } bad[] = {
        // One past the range each row reports, and values no conversion can take.
        {1, {1e30f, 200, -200, 0, -14}},  // 2^value ms is no finite positive float
        {2, {2147483648.0f, -2147483904.0f, 1e30f, 65, -65, 64.5f}},
        {3, {101, -1}},
        {4, {101, -1}},
        {5, {181, -181}},
        {6, {99, 501}},
        {7, {2790, 6510}},
        {8, {101, -1}},
        {9, {4294967296.0f, 3, -1}},
        {10, {129, -1}},
        {11, {1e30f, -3e9f, 3, -1}},
        {204, {-1, 4294967296.0f, 1e30f, -1e30f}},
        {0x20000, {-1, 2, 1.001f, -0.001f}},
        {0x20001, {-1, 2, 1.5f}},
        {0x20003, {-1, 2}},
        {0x20004, {0.999f, 1000.5f, 0, -1, 4294967296.0f}},
        {0x20005, {-1, 512.5f, 513, 4294967296.0f}},
        {0x20006, {-1, 65536, 65535.5f, 4294967296.0f}},
        {0x20007, {-0.5f, 65536, 1e30f}},
        {0x2000A, {}},
        {0x2000B, {}},
        {0x2000D, {-1, 255.5f, 256, 4294967296.0f}},
        {0x20012, {31.5f, 32, -1}},
        {0x20016, {2047.5f, 2048, 1e30f}},
    };
    for (const Bad& b : bad) {
        // The values shared by the rows go first and the row's own follow, so even a row with an
        // empty list is tried with three.
        std::vector<float> values(std::begin(anywhere), std::end(anywhere));
        values.insert(values.end(), b.values.begin(), b.values.end());
        for (float value : values) {
            SCOPED_TRACE(::testing::Message() << std::hex << b.id << " " << value);
            // The trace prints the id in hexadecimal, while the exception text carries it in
            // decimal: 0x20004 appears as 131076.
            ExpectStatus([&] { w.SetProperty(b.id, value); }, -2, "property " + std::to_string(b.id));
        }
    }
    EXPECT_EQ(AllControls(), controls);
    for (auto [id, value] : reads) EXPECT_EQ(w.QueryProperty(id), value) << id;
    const auto after = Access::Recorded(w);
    // Equal size together with at() on the old ids means that no record was added and none was
    // lost.
    ASSERT_EQ(after.size(), recorded.size());
    for (const auto& [id, record] : recorded) {
        EXPECT_EQ(after.at(id).value, record.value);
        EXPECT_EQ(after.at(id).autoMode, record.autoMode);
    }
    // The edges themselves are taken.
    const std::pair<uint32_t, float> edges[] = {{0x20004, 1}, {0x20004, 1000}, {0x20005, 512}, {0x20006, 65535},
                                                {0x20016, 2047}, {0x20012, 31}, {0x20000, 0.5f}};
    // The limits belong to the range. 0.5 is there for the on/off row: it lies between 0 and 1 and
    // must not be cut to 0, as the next line shows.
    for (auto [id, value] : edges) EXPECT_NO_THROW(w.SetProperty(id, value)) << id << " " << value;
    EXPECT_EQ(w.QueryProperty(0x20000), 1);  // any value but 0 switches it on
}

TEST_F(Props, MediaFoundationMetadataIsEmptyForThisCamera) {
    hx7::CameraWrapper& w = Open();
    // The list is empty because the call fails inside, and the failure reaches the caller as a
    // warning record rather than an exception.
    EXPECT_TRUE(w.GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation().empty());
    const auto warnings = Messages(tqsdk::LOG_WARN, "Failed to get Supported Properties : ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("no requirement"), std::string::npos);
    // The id mapping works without a camera and is independent of the empty list above. It must be
    // checked first, because the next line looks into the result.
    ASSERT_TRUE(kiv::MediaFoundationControlOf(11));
    EXPECT_EQ(kiv::MediaFoundationControlOf(11)->index, 13u);
    EXPECT_TRUE(kiv::MediaFoundationControlOf(0x040003EA));
    // 12 isn't a property at all, while 0x2000A is one that has no such control; both give an
    // empty result.
    EXPECT_FALSE(kiv::MediaFoundationControlOf(12));
    EXPECT_FALSE(kiv::MediaFoundationControlOf(0x2000A));
}

// What clients set is applied again, in ascending id order, after the camera closed and reopened
// through the capture device's pause and resume.
TEST_F(Props, RestoredAfterCloseAndReopen) {
    auto camera = std::make_shared<hx7::Camera>();
    // Built by hand and not opened with Open(), because here the capture device has to open and
    // close it.
    wrapper_ = std::make_shared<hx7::CameraWrapper>(kSerial);
    wrapper_->OnDeviceConnected(camera->AllCamerasExist());
    kiv::CaptureDevice device(wrapper_, camera);
    // An attached client is what makes ResumeStreams open the camera; the end of this test shows
    // the case without one.
    ASSERT_EQ(device.AttachClient(), KZT_STATUS_NO_ERROR);
    // Set in the order 2, 1, 7, 0x20005. Property 1 comes after 2 on purpose, so a restore in the
    // order of the calls would differ from the ascending one expected below.
    device.SetProperty(2, 10);
    device.SetPropertyAuto(1, 1, 0);
    device.SetPropertyAuto(7, 0, 0);
    device.SetProperty(7, 3000);
    device.SetProperty(0x20005, 7);

    device.PauseStreams();
    // Someone else changes the camera while it is closed.
    {
        // A filter straight from the simulated camera works while the wrapper has it closed, and
        // goes past the recorded table.
        Ptr<IUnknown> filter{Sim()->createKsFilter(simcam::Stream::Third)};
        Ptr<IAMVideoProcAmp> amp;
        ASSERT_EQ(filter->QueryInterface(&amp.p), S_OK);
        // Each change goes against the recorded state: another brightness, auto where manual was
        // set, and manual where auto was set. A restore that skipped one of them would be noticed.
        ASSERT_EQ(amp->Set(VideoProcAmp_Brightness, 50, VideoProcAmp_Flags_Manual), S_OK);
        ASSERT_EQ(amp->Set(VideoProcAmp_WhiteBalance, 0, VideoProcAmp_Flags_Auto), S_OK);
        Ptr<IAMCameraControl> control;
        ASSERT_EQ(filter->QueryInterface(&control.p), S_OK);
        ASSERT_EQ(control->Set(CameraControl_Exposure, -5, CameraControl_Flags_Manual), S_OK);
    }
    // Taken just before the reopen, so the original SetProperty calls don't mix with the restored
    // ones.
    size_t mark = Mark();
    device.ResumeStreams();

    // Checked on the camera's own controls, since reading through the wrapper might just show what
    // it has recorded.
    EXPECT_EQ(ProcAmp(VideoProcAmp_Brightness), std::make_pair(LONG(10), LONG(VideoProcAmp_Flags_Manual)));
    EXPECT_EQ(ProcAmp(VideoProcAmp_WhiteBalance), std::make_pair(LONG(3000), LONG(VideoProcAmp_Flags_Manual)));
    EXPECT_EQ(Exposure().second, CameraControl_Flags_Auto);
    EXPECT_EQ(device.QueryProperty(0x20005), 7);
    const std::vector<std::string> want = {
        "SetPropertyAuto for property : 1, value : 1",  "SetProperty for property : 2, value : 10.000000",
        "SetPropertyAuto for property : 7, value : 0",  "SetProperty for property : 7, value : 3000.000000",
        "SetProperty for property : 131077, value : 7.000000",
    };
    // Property 1 with auto on is restored by its mode alone. Property 7 with auto off needs two
    // calls, first the mode and then the value. Rows 2 and 131077, which is 0x20005, had no mode
    // set and get just the value.
    EXPECT_EQ(Messages(tqsdk::LOG_DEBUG, "SetProperty", mark), want);
    EXPECT_EQ(Messages(tqsdk::LOG_INFO, "Restoring Properties Values", mark).size(), 2u);  // the wrapper's and the manager's
    EXPECT_EQ(device.DetachClient(), KZT_STATUS_NO_ERROR);

    // Without an attached client the camera stays closed and nothing is applied.
    device.PauseStreams();
    mark = Mark();
    device.ResumeStreams();
    EXPECT_TRUE(Messages(tqsdk::LOG_DEBUG, "SetProperty", mark).empty());
}

// Records four rows with the failing one third in id order: 2, 0x20005, 0x2000A, 0x2000D. What
// lies before it must be restored and what lies after it must not be touched.
TEST_F(Props, RestoreStopsAtTheFirstFailure) {
    hx7::CameraWrapper& w = Open();
    w.SetProperty(2, 5);
    w.SetProperty(0x20005, 9);
    // Its mode is recorded, its value cannot be read while nothing streams: restoring it fails.
    ExpectStatus([&] { w.SetPropertyAuto(0x2000A, 0, 0); }, -201);
    w.SetProperty(0x2000D, 9);
    w.SuspendDevice();
    // Resuming the wrapper directly opens the camera without the restore. The test calls that
    // itself further down, once the values have been changed.
    ASSERT_EQ(w.ResumeDevice(true), KZT_STATUS_NO_ERROR);
    // Changed behind the table's back.
    Access::With(w, [](HXAPI& camera, HXThird&, HXPlatformCamera*, hx7::CameraSection&) {
        // Goes to the library's hardware interface, so the recorded table still holds the clients'
        // values while the camera has others.
        HXHardware& h = *camera.getHardwareInterface();
        ASSERT_TRUE(h.setBrightness(50, HX_THIRD_IMAGER));
        ASSERT_TRUE(h.setDisparityShift(0));
        HXDepthControlParameters p{};
        // The ten depth-control words are written as one block. They are read first so that
        // changing one leaves the other nine as they were.
        ASSERT_TRUE(h.getDepthControlParameters(p));
        p.robinsMunroeMinusIncrement = 4;
        ASSERT_TRUE(h.setDepthControlParameters(p));
    });
    const size_t mark = Mark();
    ExpectStatus([&] { w.RestoreProperties(true); }, KZT_STATUS_DEVICE_FAILED, "while not streaming");
    // Brightness is back from 50 to the recorded 5 and the next row from 0 to 9, so a failure
    // doesn't undo the rows already restored.
    EXPECT_EQ(ProcAmp(VideoProcAmp_Brightness).first, 5);
    EXPECT_EQ(w.QueryProperty(0x20005), 9);
    EXPECT_EQ(w.QueryProperty(0x2000D), 4);  // after the failure: not visited
    // The failing call is logged before it is carried out, so it appears as the last entry. 131082
    // is 0x2000A; there is no entry for 0x2000D.
    const std::vector<std::string> want = {"SetProperty for property : 2, value : 5.000000",
                                           "SetProperty for property : 131077, value : 9.000000",
                                           "SetPropertyAuto for property : 131082, value : 0"};
    EXPECT_EQ(Messages(tqsdk::LOG_DEBUG, "SetProperty", mark), want);
}

// Property and blob calls from several threads while the camera closes, reopens and restores.
class PropertyConcurrency : public Props {};

TEST_F(PropertyConcurrency, CallersWhileTheCameraReopens) {
    hx7::CameraWrapper& w = Open();
    // At INFO the DEBUG records of the many property calls are left out of the log that these
    // loops would otherwise fill.
    logger_.SetLevel(tqsdk::LOG_INFO);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is taken by value, because the loop variable changes while the thread starts. The
        // other names are references to locals that outlive the join.
        threads.emplace_back([&, t] {
            for (int i = 0; !done; ++i) {
                try {
                    // Each thread works on its own two rows, 2 + t and 0x2000D + t, and the values
                    // 0 to 4 are valid for them. The closed camera is therefore the one refusal
                    // expected; an exception of another type leaves the thread and ends the
                    // process.
                    w.SetProperty(uint32_t(2 + t), float(i % 5));
                    w.QueryProperty(uint32_t(2 + t));
                    w.QueryPropertyInfo(0x2000D + uint32_t(t));
                    w.SetProperty(0x2000D + uint32_t(t), float(i % 5));
                    // Doesn't refuse on a closed camera; it then returns a blob holding just the
                    // version.
                    w.GetSerializedProjectionData();
                } catch (const kiv::ItemUnavailableException&) {
                    // the camera is closed for a moment
                }
            }
        });
    }
    // Four rounds of closing, opening and restoring while the callers keep writing, so the restore
    // goes through the table at the same time as others change it.
    for (int i = 0; i < 4; ++i) {
        w.SuspendDevice();
        ASSERT_EQ(w.ResumeDevice(true), KZT_STATUS_NO_ERROR);
        w.RestoreProperties(true);
    }
    // Set before the joins, as the threads loop until they see it.
    done = true;
    for (auto& t : threads) t.join();
    const auto recorded = Access::Recorded(w);
    // Final values depend on timing, so only the presence of a record is checked. None of the
    // eight rows may have been lost during a reopen.
    for (uint32_t id : {2u, 3u, 4u, 5u, 0x2000Du, 0x2000Eu, 0x2000Fu, 0x20010u}) EXPECT_TRUE(recorded.count(id)) << id;
}


// ---- The projection blob and the platform camera ------------------------------------------------------

hx7::ProjectionData Blob(const std::vector<unsigned char>& bytes) {
    hx7::ProjectionData data{};
    EXPECT_EQ(bytes.size(), sizeof data);
    std::memcpy(&data, bytes.data(), std::min(bytes.size(), sizeof data));
    return data;
}

// The first rectified left/right/depth mode with depth on, and the colour stream in its first mode of
// the given kind; the colour calibration filled for both kinds as the capture path fills it.
void Configure(hx7::CameraWrapper& w, bool depth, std::optional<bool> colourRectified) {
    Access::With(w, [&](HXAPI& camera, HXThird& third, HXPlatformCamera*, hx7::CameraSection& cache) {
        int zw = 0, zh = 0, fps = 0;
        HXPixelFormat lr{};
        ASSERT_TRUE(camera.getLRZResolutionMode(true, 0, zw, zh, fps, lr));
        ASSERT_TRUE(camera.setLRZResolutionMode(true, zw, zh, fps, lr));
        ASSERT_TRUE(camera.enableZ(depth));
        // The getters answer for the current colour mode, so a mode of each kind is set before its
        // calibration is read. This leaves the stream in the non-rectified mode, whatever the
        // caller asked for.
        for (bool rectified : {true, false}) {
            int tw = 0, th = 0, tfps = 0;
            HXPixelFormat format{};
            ASSERT_TRUE(third.getThirdResolutionMode(rectified, 0, tw, th, tfps, format));
            ASSERT_TRUE(third.setThirdResolutionMode(rectified, tw, th, tfps, format));
            if (rectified) {
                // A rectified mode has a translation from depth alone; a non-rectified one has a
                // rotation as well.
                ASSERT_TRUE(third.getCalibIntrinsicsRectThird(cache.rectified));
                ASSERT_TRUE(third.getCalibExtrinsicsZToRectThird(cache.zToRectifiedTranslation));
            } else {
                ASSERT_TRUE(third.getCalibIntrinsicsNonRectThird(cache.nonRectified));
                ASSERT_TRUE(third.getCalibExtrinsicsZToNonRectThird(cache.zToNonRectifiedRotation,
                                                                    cache.zToNonRectifiedTranslation));
            }
        }
        // Returns to the requested kind after the loop above. Without a request the mode stays
        // non-rectified and the stream is disabled below.
        if (colourRectified) {
            int tw = 0, th = 0, tfps = 0;
            HXPixelFormat format{};
            ASSERT_TRUE(third.getThirdResolutionMode(*colourRectified, 0, tw, th, tfps, format));
            ASSERT_TRUE(third.setThirdResolutionMode(*colourRectified, tw, th, tfps, format));
        }
        ASSERT_TRUE(third.enableThird(colourRectified.has_value()));
    });
}

TEST_F(Props, BlobWithoutDepthIsTheVersionOnly) {
    hx7::CameraWrapper& w = Open();
    // The first pass has an open camera with depth off, the second a closed one, as the first ends
    // by suspending it. Both must give the same blob.
    for (bool opened : {true, false}) {
        SCOPED_TRACE(opened);
        if (opened) Configure(w, false, true);
        const std::vector<unsigned char> bytes = w.GetSerializedProjectionData();
        ASSERT_EQ(bytes.size(), 2424u);
        // The version is 2 with its low byte first. The zeros checked next cover the calibration
        // size too, so a reader can tell that no calibration follows.
        EXPECT_EQ(bytes[0], 2);
        EXPECT_TRUE(std::all_of(bytes.begin() + 1, bytes.end(), [](unsigned char b) { return b == 0; }));
        w.SuspendDevice();
    }
    // The size is fixed and can be asked for while the camera is closed, so clients can allocate
    // before it opens.
    EXPECT_EQ(w.GetSerializedProjectionSize(), 2424u);
}

// Builds the expected blob from the library's own getters and compares it byte for byte, for
// rectified colour, raw colour and no colour. Fixed numbers of the simulated calibration are
// checked besides, because the getters alone could be wrong in the same way on both sides.
TEST_F(Props, BlobFieldByFieldAgainstTheLibrary) {
    hx7::CameraWrapper& w = Open();
    for (std::optional<bool> colour : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        SCOPED_TRACE(colour ? (*colour ? "rectified colour" : "non-rectified colour") : "no colour");
        Configure(w, true, colour);
        const hx7::ProjectionData got = Blob(w.GetSerializedProjectionData());

        // Starts at zero, so a field not filled in below must also be zero in the blob. That
        // covers the platform section, as this camera has none.
        hx7::ProjectionData want{};
        Access::With(w, [&](HXAPI& camera, HXThird& third, HXPlatformCamera*, hx7::CameraSection& cache) {
            want.version = 2;
            want.calibrationSize = 1664;
            CalibRectParameters calibration{};
            ASSERT_TRUE(camera.getCalibRectParameters(calibration));
            std::memcpy(want.calibration, &calibration, sizeof calibration);
            ASSERT_TRUE(camera.getCalibIntrinsicsZ(want.depth));
            ASSERT_TRUE(camera.getCalibIntrinsicsRectLeftRight(want.leftRight));
            want.depthWidth = camera.getZWidth();
            want.depthHeight = camera.getZHeight();
            want.lrzRectified = 1;
            // Without colour the section is expected to be zero, although Configure has filled the
            // wrapper's cached calibration.
            if (colour) {
                // The cached section is copied first, and the mode and size are then written into
                // the copy, so the wrapper's own cache stays as it was.
                want.color = cache;
                want.color.isRectified = *colour;
                want.color.width = third.getThirdWidth();
                want.color.height = third.getThirdHeight();
            }
        });
        // Known values of the simulated camera's factory calibration.
        CalibRectParameters calibration{};
        std::memcpy(&calibration, got.calibration, sizeof calibration);
        EXPECT_EQ(calibration.versionNumber, 2u);
        EXPECT_EQ(calibration.intrinsicsLeft.fx, 580.0f);
        EXPECT_EQ(got.depth.rw, uint32_t(got.depthWidth));
        EXPECT_GT(got.depthWidth, 0);
        EXPECT_EQ(got.projectionFlag, 0);
        if (colour) {
            EXPECT_GT(got.color.width, 0);
            EXPECT_NE(got.color.rectified.rfx, 0.0f);     // both kinds of calibration reach the blob
            EXPECT_NE(got.color.nonRectified.fx, 0.0f);
            EXPECT_EQ(got.color.zToRectifiedTranslation[0], want.color.zToRectifiedTranslation[0]);
        }
        // Compares the whole structure. The two narrower comparisons after it help to place a
        // failure, as they tell which section differs.
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
        EXPECT_EQ(std::memcmp(&got.platform, &want.platform, sizeof got.platform), 0);
        EXPECT_EQ(std::memcmp(&got.color, &want.color, sizeof got.color), 0);
    }
}

// The simulated camera with a platform camera: its head names one and its calibration carries two
// raw and two rectified modes.
void AddPlatformCamera() {
    HXAPI* camera = HXCreate(HX_PLATFORM_LIVE);
    ASSERT_TRUE(camera->openDevice(int(kSerial))) << camera->getLastErrorText();
    ASSERT_TRUE(camera->probeConfiguration()) << camera->getLastErrorText();
    // The calls that write the head block and the calibration belong to a second interface of the
    // same object, so nothing extra has to be destroyed for it.
    auto* factory = dynamic_cast<HXPrivate*>(camera);
    ASSERT_NE(factory, nullptr);
    ASSERT_TRUE(factory->setPlatformCameraSupport(1, true)) << camera->getLastErrorText();
    ASSERT_TRUE(factory->setPlatformCameraFocus(42, true)) << camera->getLastErrorText();
    CalibRectParameters c{};
    // Starts from the camera's present calibration, so the depth and colour parts keep their
    // values and just the platform fields change.
    ASSERT_TRUE(camera->getCalibRectParameters(c));
    c.numIntrinsicsPlatform = 2;
    // One rectified mode for each of the two raw ones: 1 x 2 = 2, stored below at [0][0][0] and
    // [0][1][0].
    c.numRectifiedModesPlatform = 1;
    // The sizes and focal lengths differ between the four modes, so a blob taken from the wrong
    // mode is recognised by its numbers: 1000 and 500 raw, 990 and 495 rectified.
    c.intrinsicsPlatform[0] = {1000, 1001, 960, 540, {0.01f, -0.02f, 0, 0, 0}, 1920, 1080};
    c.intrinsicsPlatform[1] = {500, 500.5f, 320, 240, {0.01f, -0.02f, 0, 0, 0}, 640, 480};
    c.modesPlatform[0][0][0] = {990, 990, 950, 530, 1900, 1060};
    c.modesPlatform[0][1][0] = {495, 495, 315, 235, 630, 470};
    const float rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::copy(std::begin(rotation), std::end(rotation), c.Rplatform[0]);
    // Not zero, so the translation checks in the test can tell a filled field from an empty one.
    c.Tplatform[0][0] = 30, c.Tplatform[0][1] = 1, c.Tplatform[0][2] = 2;
    ASSERT_TRUE(factory->setCalibRectParameters(&c, true)) << camera->getLastErrorText();
    // Closed and destroyed here, so the camera is free for the wrapper to open.
    camera->closeDevice();
    HXDestroy(camera);
}

TEST_F(Props, PlatformCameraResolutionsAndTheBlob) {
    AddPlatformCamera();
    hx7::CameraWrapper& w = Open();
    _ZtPlatformCameraInfo info{};
    ASSERT_EQ(w.QueryPlatformCameraInfo(&info), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(info.numOfSupportedRectifiedResolutions, 2);
    EXPECT_EQ(info.numOfSupportedNonRectifiedResolutions, 2);
    EXPECT_EQ(info.supportedFocus, 42);
    // Looks through the two filled entries without regard to their order, which the record doesn't
    // promise.
    auto has = [](const _ZtResolution* list, int w, int h) {
        return std::any_of(list, list + 2, [&](const _ZtResolution& r) { return r.width == w && r.height == h; });
    };
    EXPECT_TRUE(has(info.rectifiedResolutions, 1900, 1060));
    EXPECT_TRUE(has(info.rectifiedResolutions, 630, 470));
    EXPECT_TRUE(has(info.nonRectifiedResolutions, 1920, 1080));
    EXPECT_TRUE(has(info.nonRectifiedResolutions, 640, 480));
    // The entry behind the last mode must stay as it was initialised.
    EXPECT_EQ(info.rectifiedResolutions[2].width, 0);
    // The wrapper's first open found the platform camera's modes.
    DWORD enhanced = 0, size = sizeof enhanced;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK\\Components\\kivservice_m710",
                           u"M710EnhancedAvailable", RRF_RT_REG_DWORD, nullptr, &enhanced, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(enhanced, 1u);
    // Depth has to be on, as without it the blob carries just the version. Colour isn't needed
    // here.
    Configure(w, true, std::nullopt);

    // Asks the library for the mode the platform camera is really in. The blob may describe
    // another resolution than the camera stays in, so the two are checked separately.
    auto platformState = [&] {
        std::pair<int, int> size;
        Access::With(w, [&](HXAPI&, HXThird&, HXPlatformCamera* platform, hx7::CameraSection&) {
            ASSERT_NE(platform, nullptr);
            size = {platform->getPlatformCameraWidth(), platform->getPlatformCameraHeight()};
        });
        return size;
    };
    // Nothing chosen yet: no size, not rectified, the current (raw) mode's calibration.
    hx7::ProjectionData blob = Blob(w.GetSerializedProjectionData());
    EXPECT_EQ(blob.platform.width, 0);
    EXPECT_EQ(blob.platform.height, 0);
    EXPECT_EQ(blob.platform.isRectified, 0);
    EXPECT_EQ(blob.platform.rectified.rfx, 0.0f);

    // Another resolution for one reading, before any choice: the camera stays in it.
    blob = Blob(w.GetPlatformCameraSerializedProjectionData(1920, 1080, false));
    EXPECT_EQ(blob.platform.width, 1920);
    EXPECT_EQ(blob.platform.height, 1080);
    EXPECT_EQ(blob.platform.isRectified, 0);
    EXPECT_EQ(blob.platform.nonRectified.fx, 1000.0f);
    EXPECT_EQ(blob.platform.nonRectified.py, 540.0f);
    // Either the rotation or the translation being filled is enough to show that the extrinsics
    // were read.
    EXPECT_EQ(blob.platform.zToNonRectifiedTranslation[0] != 0 || blob.platform.zToNonRectifiedRotation[0] != 0, true);
    EXPECT_EQ(platformState(), std::make_pair(1920, 1080));

    // A choice: the blob follows it; a reading of another resolution leaves the camera in the choice.
    EXPECT_EQ(w.SetPlatformCameraResolution(true, _ZtResolution{630, 470}), KZT_STATUS_NO_ERROR);
    blob = Blob(w.GetSerializedProjectionData());
    EXPECT_EQ(blob.platform.width, 630);
    EXPECT_EQ(blob.platform.height, 470);
    EXPECT_EQ(blob.platform.isRectified, 1);
    EXPECT_EQ(blob.platform.rectified.rfx, 495.0f);
    EXPECT_EQ(blob.platform.rectified.rw, 630u);
    EXPECT_NE(blob.platform.zToRectifiedTranslation[0], 0.0);
    // Only the calibration of the chosen kind is filled in; the raw part stays zero while a
    // rectified mode is chosen.
    EXPECT_EQ(blob.platform.nonRectified.fx, 0.0f);
    blob = Blob(w.GetPlatformCameraSerializedProjectionData(640, 480, false));
    EXPECT_EQ(blob.platform.width, 640);
    EXPECT_EQ(blob.platform.nonRectified.fx, 500.0f);
    // Reading 640x480 needed that mode for a moment, after which the camera must be back at the
    // chosen 630x470.
    EXPECT_EQ(platformState(), std::make_pair(630, 470));

    // A mode the camera does not have: refused, the choice kept.
    try {
        // The status type is caught first and counts as a failure: this refusal has to arrive as
        // the plain exception, with the call's name in its text.
        w.SetPlatformCameraResolution(false, _ZtResolution{123, 45});
        ADD_FAILURE() << "no exception";
    } catch (const kiv::CameraStatusException&) {
        ADD_FAILURE() << "a plain camera exception expected";
    } catch (const kiv::CameraException& e) {
        EXPECT_NE(std::string(e.what()).find("SetPlatformCameraResolution"), std::string::npos);
    }
    blob = Blob(w.GetSerializedProjectionData());
    EXPECT_EQ(blob.platform.width, 630);
    EXPECT_EQ(blob.platform.isRectified, 1);
    // A requested resolution that is not there: the size is written, no calibration, the choice kept.
    blob = Blob(w.GetPlatformCameraSerializedProjectionData(10, 10, true));
    EXPECT_EQ(blob.platform.width, 10);
    EXPECT_EQ(blob.platform.rectified.rfx, 0.0f);
    EXPECT_EQ(platformState(), std::make_pair(630, 470));
}

// The simulated camera's platform=1 key: its factory calibration and head block carry the platform
// camera, which the wrapper answers without any writing.
TEST_F(Props, PlatformCameraOfTheDescriptionKey) {
    // SetUp has already enumerated a camera with this serial and without the key. It is removed
    // first, so the new description creates it again.
    simcam::CameraRegistry::instance().clear();
    std::ofstream(dir_ / "cameras", std::ios::trunc) << "camera serial=1000001 platform=1\n";
    // SetUp dated the file one second ahead, so this stamp has to be clearly later for the change
    // to be noticed.
    fs::last_write_time(dir_ / "cameras", fs::file_time_type::clock::now() + std::chrono::seconds(3));
    HXGetNumberOfCameras(true);
    hx7::CameraWrapper& w = Open();
    _ZtPlatformCameraInfo info{};
    ASSERT_EQ(w.QueryPlatformCameraInfo(&info), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(info.numOfSupportedRectifiedResolutions, 0);
    ASSERT_EQ(info.numOfSupportedNonRectifiedResolutions, 3);
    EXPECT_EQ(info.supportedFocus, simcam::kPlatformCameraFocus);
    // The list may come in another order, so each expected size is searched for among the three
    // reported.
    const std::pair<int, int> expected[] = {{1280, 720}, {640, 480}, {1920, 1080}};
    for (const auto& [width, height] : expected)
        EXPECT_TRUE(std::any_of(info.nonRectifiedResolutions, info.nonRectifiedResolutions + 3,
                                [&](const _ZtResolution& r) { return r.width == width && r.height == height; }))
            << width << "x" << height;
    EXPECT_EQ(w.SetPlatformCameraResolution(false, _ZtResolution{1280, 720}), KZT_STATUS_NO_ERROR);
}

TEST_F(Props, PlatformCameraMissing) {
    hx7::CameraWrapper& w = Open();
    _ZtPlatformCameraInfo info{};
    // The query reports the missing platform camera as a returned status, while the setter below
    // throws the same status. Callers must handle both ways.
    EXPECT_EQ(w.QueryPlatformCameraInfo(&info), KZT_STATUS_DEVICE_LOST);
    ExpectStatus([&] { w.SetPlatformCameraResolution(true, _ZtResolution{630, 470}); }, KZT_STATUS_DEVICE_LOST,
                 "SetPlatformCameraResolution");
    EXPECT_THROW(w.QueryPlatformCameraInfo(nullptr), kiv::nullptr_exception);
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "QueryPlatformInfo called;"), 2u);  // the open asks only with one
}

// More modes than the record holds: the library never has that many, so a platform camera of the
// test's own stands in.
class ManyModes final : public HXPlatformCamera {
public:
    // Eleven is one more than the ten entries the record holds; the three raw modes fit. That
    // makes the two lists behave differently in one call.
    int getPlatformCameraResolutionModeCount(bool rectified) override { return rectified ? 11 : 3; }
    // Index 1 fails although it writes a size, so a caller must go by the return value and not by
    // the outputs.
    bool getPlatformCameraResolutionMode(bool, int index, int& width, int& height) override {
        width = 100 + index, height = 50 + index;
        return index != 1;
    }
    bool setPlatformCameraResolutionMode(bool, int, int) override { return false; }
    // Would succeed with 7. The test expects 0 in the record, which shows that the focus isn't
    // taken over when the modes fail.
    bool getPlatformCameraFocus(int32_t& focus) override {
        focus = 7;
        return true;
    }
    int getPlatformCameraWidth() override { return 0; }
    int getPlatformCameraHeight() override { return 0; }
    bool getCalibIntrinsicsRectPlatformCamera(HXCalibIntrinsicsRectified&) override { return false; }
    bool getCalibExtrinsicsZToRectPlatformCamera(double[3]) override { return false; }
    bool getCalibIntrinsicsNonRectPlatformCamera(HXCalibIntrinsicsNonRectified&) override { return false; }
    bool getCalibExtrinsicsZToNonRectPlatformCamera(double[9], double[3]) override { return false; }
    bool getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera(double[9]) override { return false; }
};

TEST(PlatformCameraInfo, MoreThanTenModesAndFailedReads) {
    kivtest::RecordingLogger logger;
    logger.SetLevel(tqsdk::LOG_DEBUG);
    ManyModes platform;
    _ZtPlatformCameraInfo info{};
    EXPECT_EQ(hx7::FillPlatformCameraInfo(nullptr, platform, info), KZT_STATUS_ITEM_UNAVAILABLE);
    // The count is stored as reported and not cut to ten, so whoever reads the record must look at
    // the status before using it as an index limit.
    EXPECT_EQ(info.numOfSupportedRectifiedResolutions, 11);
    EXPECT_EQ(info.numOfSupportedNonRectifiedResolutions, 3);
    EXPECT_EQ(info.supportedFocus, 0);
    // Index 0 would have given a width of 100. The zero shows that no entry is stored once a list
    // doesn't fit.
    EXPECT_EQ(info.rectifiedResolutions[0].width, 0);
    size_t errors = 0;
    // Just the rectified list is too long, so the message must appear once; the three raw modes
    // don't cause a second one.
    for (const auto& r : logger.Records())
        errors += r.level == tqsdk::LOG_ERROR &&
                  r.message == "Not ALL platform Camera Resolutions will  fit into struct - number of resolutions "
                               "is greater than 10 !!!! ";
    EXPECT_EQ(errors, 1u);
}

}  // namespace
