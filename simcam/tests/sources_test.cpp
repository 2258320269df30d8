// The three capture sources' objects: topology, the Third source's picture properties and
// power-line frequency, and the status event of the extension unit.

#include <gtest/gtest.h>

#include "platform/handles.h"
#include "platform/synch.h"

#include "Host.h"

namespace simcam::test {
namespace {

// Opens the capture filters of a simulated camera through the COM interfaces a DirectShow host
// uses, and checks the nodes, ranges, values and error codes they return. Every test builds its
// own camera with makeCamera, whose firmware string decides whether the power-line frequency is
// offered. Picture and camera controls are queried from the filter itself, while the power-line
// frequency is reached through an instance of a topology node. The event test uses the extension
// unit instead and polls with a zero timeout, so a signal has to be set by the time the camera
// call returns.
std::shared_ptr<Camera> makeCamera(const std::string& firmware = "1.0.72.0") {
    CameraConfig config;
    config.clock = std::make_shared<platform::FakeClock>();
    config.firmwareVersion = firmware;
    return Camera::create(config);
}

TEST(Sources, TopologyOfEachSource) {
    auto camera = makeCamera();
    struct Case {
        Stream stream;
        std::vector<GUID> nodes;
        bool procAmp;
    } cases[] = {
        {Stream::Depth, {KSNODETYPE_VIDEO_CAMERA_TERMINAL}, false},
        {Stream::LeftRight, {KSNODETYPE_VIDEO_CAMERA_TERMINAL, KSNODETYPE_DEV_SPECIFIC}, false},
        {Stream::Third, {KSNODETYPE_VIDEO_CAMERA_TERMINAL, KSNODETYPE_VIDEO_PROCESSING}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.stream));
        Ptr<IUnknown> filter(camera->createKsFilter(c.stream));
        auto topology = query<IKsTopologyInfo>(filter.p);
        ASSERT_TRUE(topology);
        DWORD n = 0;
        EXPECT_EQ(topology->get_NumNodes(&n), S_OK);
        ASSERT_EQ(n, c.nodes.size());
        for (DWORD i = 0; i < n; ++i) {
            GUID type{};
            EXPECT_EQ(topology->get_NodeType(i, &type), S_OK);
            EXPECT_TRUE(type == c.nodes[i]);
        }
        // Nodes are numbered from 0 to n - 1, so n is the first index to be refused.
        GUID none{};
        EXPECT_EQ(topology->get_NodeType(n, &none), E_INVALIDARG);
        // One flag covers both interfaces, since picture and camera controls appear together and
        // only on the Third source.
        EXPECT_EQ(bool(query<IAMVideoProcAmp>(filter.p)), c.procAmp);
        EXPECT_EQ(bool(query<IAMCameraControl>(filter.p)), c.procAmp);
    }
    EXPECT_EQ(Camera::friendlyName(Stream::LeftRight), "Quorin(R) Tavrix(TM) 3D Camera (M710) Left-Right");
}

TEST(Sources, PictureProperties) {
    auto camera = makeCamera();
    Ptr<IUnknown> filter(camera->createKsFilter(Stream::Third));
    auto amp = query<IAMVideoProcAmp>(filter.p);
    ASSERT_TRUE(amp);
    struct Case {
        LONG property, min, max, def;
        bool autoCapable;
    } cases[] = {{VideoProcAmp_Brightness, -64, 64, 0, false}, {VideoProcAmp_Contrast, 0, 100, 50, false},
                 {VideoProcAmp_Hue, -180, 180, 0, false},       {VideoProcAmp_Saturation, 0, 100, 64, false},
                 {VideoProcAmp_Sharpness, 0, 100, 50, false},   {VideoProcAmp_Gamma, 100, 500, 300, false},
                 {VideoProcAmp_WhiteBalance, 2800, 6500, 4600, true},
                 {VideoProcAmp_BacklightCompensation, 0, 2, 1, false}, {VideoProcAmp_Gain, 0, 128, 64, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        LONG min, max, step, def, caps;
        // The locals start uninitialised, so the test goes on only if GetRange has filled them.
        ASSERT_EQ(amp->GetRange(c.property, &min, &max, &step, &def, &caps), S_OK);
        EXPECT_EQ(min, c.min);
        EXPECT_EQ(max, c.max);
        EXPECT_EQ(def, c.def);
        // White balance reports both flags, the other properties manual only.
        EXPECT_EQ(caps, VideoProcAmp_Flags_Manual | (c.autoCapable ? VideoProcAmp_Flags_Auto : 0));
        EXPECT_EQ(amp->Set(c.property, c.max, VideoProcAmp_Flags_Manual), S_OK);
        LONG value = 0, flags = 0;
        EXPECT_EQ(amp->Get(c.property, &value, &flags), S_OK);
        EXPECT_EQ(value, c.max);
        EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);
        // The maximum was accepted above and one more is refused: for brightness 64 passes and 65
        // does not. The value is not clamped.
        EXPECT_EQ(amp->Set(c.property, c.max + 1, VideoProcAmp_Flags_Manual), E_INVALIDARG);
        // Auto is accepted for white balance alone. This also leaves white balance in auto mode,
        // which the Get after the loop relies on.
        EXPECT_EQ(amp->Set(c.property, c.min, VideoProcAmp_Flags_Auto), c.autoCapable ? S_OK : E_INVALIDARG);
    }
    LONG v, f;
    EXPECT_EQ(amp->Get(VideoProcAmp_ColorEnable, &v, &f), E_PROP_ID_UNSUPPORTED);
    EXPECT_EQ(amp->Get(VideoProcAmp_WhiteBalance, &v, &f), S_OK);
    EXPECT_EQ(f, VideoProcAmp_Flags_Auto);

    auto control = query<IAMCameraControl>(filter.p);
    LONG min, max, step, def, caps;
    ASSERT_EQ(control->GetRange(CameraControl_Exposure, &min, &max, &step, &def, &caps), S_OK);
    // DirectShow counts exposure in powers of two of a second, so -13 is 1/8192 s, -1 is 1/2 s,
    // and the -5 set below is 1/32 s.
    EXPECT_EQ(min, -13);
    EXPECT_EQ(max, -1);
    EXPECT_EQ(control->Get(CameraControl_Exposure, &v, &f), S_OK);
    // Exposure starts in auto mode; the manual Set that follows replaces this.
    EXPECT_EQ(f, CameraControl_Flags_Auto);
    EXPECT_EQ(control->Set(CameraControl_Exposure, -5, CameraControl_Flags_Manual), S_OK);
    EXPECT_EQ(control->Get(CameraControl_Exposure, &v, &f), S_OK);
    EXPECT_EQ(v, -5);
    EXPECT_EQ(control->Get(CameraControl_Focus, &v, &f), E_PROP_ID_UNSUPPORTED);

    // The interface pointers outlive the connection: amp can still be called, but it answers
    // kHrGone like the extension unit.
    camera->unplug();
    EXPECT_EQ(amp->Get(VideoProcAmp_Gain, &v, &f), kHrGone);
}

TEST(Sources, PowerLineFrequencyOnTheProcessingNode) {
    for (const char* firmware : {"1.0.72.0", "0.0.0.62"}) {
        SCOPED_TRACE(firmware);
        auto camera = makeCamera(firmware);
        const bool supported = std::string(firmware) == "1.0.72.0";
        Ptr<IUnknown> filter(camera->createKsFilter(Stream::Third));
        auto topology = query<IKsTopologyInfo>(filter.p);
        IVideoProcAmp* raw = nullptr;
        // Node 1 is the processing node, second in the Third source's list. It can be created on
        // both firmwares; on the older one only the property is refused, so a host must check the
        // result of the range call.
        ASSERT_EQ(topology->CreateNodeInstance(1, IID_IVideoProcAmp, reinterpret_cast<void**>(&raw)), S_OK);
        Ptr<IVideoProcAmp> node(raw);
        LONG min = 9, max = 9, step, def, caps, value, flags;
        HRESULT hr = node->getRange_PowerlineFrequency(&min, &max, &step, &def, &caps);
        if (!supported) {
            EXPECT_EQ(hr, E_PROP_ID_UNSUPPORTED);
            continue;
        }
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(min, 0);
        EXPECT_EQ(max, 2);
        EXPECT_EQ(def, 1);
        EXPECT_EQ(node->put_PowerlineFrequency(2, VideoProcAmp_Flags_Manual), S_OK);
        EXPECT_EQ(node->get_PowerlineFrequency(&value, &flags), S_OK);
        EXPECT_EQ(value, 2);
        EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);
        // Only the flag is checked after this, because in auto mode the value passed in need not
        // be the one read back.
        EXPECT_EQ(node->put_PowerlineFrequency(0, VideoProcAmp_Flags_Auto), S_OK);
        EXPECT_EQ(node->get_PowerlineFrequency(&value, &flags), S_OK);
        EXPECT_EQ(flags, VideoProcAmp_Flags_Auto);
        // One past the maximum of 2, refused in the same way as the other picture properties.
        EXPECT_EQ(node->put_PowerlineFrequency(3, VideoProcAmp_Flags_Manual), E_INVALIDARG);
        // Node 0 is the camera terminal: no instance of either kind.
        IUnknown* other = nullptr;
        EXPECT_EQ(topology->CreateNodeInstance(0, IID_IUnknown, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
    }
}

TEST(Sources, StatusEventSetsRegisteredEvents) {
    auto camera = makeCamera();
    auto xu = openExtensionUnit(*camera);
    // Auto-reset and not signalled at first: a successful wait consumes the signal, so every
    // WAIT_OBJECT_0 below stands for a new one.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    KSEVENT ev{KSEVENTSETID_VIDCAPTOSTI, KSEVENT_VIDCAP_AUTO_UPDATE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY};
    KSEVENTDATA data{};
    // NotificationType tells which member of the union in KSEVENTDATA is in use, here the event
    // handle.
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = event;
    ULONG returned = 0;
    ASSERT_EQ(xu->KsEvent(&ev, sizeof ev, &data, sizeof data, &returned), S_OK);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    camera->setStreaming(2);  // the status word changed
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // Signals without any change of the status word, unlike setStreaming above.
    camera->raiseStatusEvent();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

    // Disabled: no more signals.
    ASSERT_EQ(xu->KsEvent(nullptr, 0, &data, sizeof data, &returned), S_OK);
    camera->raiseStatusEvent();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    // Each refusal is tried with one thing wrong: first an unknown event id with data still valid,
    // then the valid ev with a notification type other than the event handle. Changing data
    // earlier would blur which check answered.
    KSEVENT wrong = ev;
    wrong.Id = 2;
    EXPECT_EQ(xu->KsEvent(&wrong, sizeof wrong, &data, sizeof data, &returned), kHrUnknownSet);
    data.NotificationType = 2;
    EXPECT_EQ(xu->KsEvent(&ev, sizeof ev, &data, sizeof data, &returned), E_INVALIDARG);
    CloseHandle(event);
}

}  // namespace
}  // namespace simcam::test
