#pragma once
// The seam between this platform's Media Foundation and the capture devices behind it. Not part of
// the real platform's interface: only device implementations and tests use it.
//
// A device's media source answers IHXCaptureSource. The source reader starts it with a sink and
// the device pushes every frame (or a null sample with a status: tick, error, device gone) to the
// sink on a device thread; the reader queues them for its own worker thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mfidl.h"
#include "platform/mftransform.h"

struct IHXCaptureSink : IUnknown {
    // Must return quickly and may run on any device thread; status fails together with a null
    // sample when the device had an error (flags as for OnReadSample).
    virtual void OnCaptureSample(HRESULT status, DWORD streamFlags, LONGLONG timestamp, IMFSample* sample) = 0;

protected:
    ~IHXCaptureSink() = default;
};
HX_DEFINE_IID(IHXCaptureSink, 0x6B0D2F61, 0x83A4, 0x4C2E, 0x9A, 0x51, 0x1E, 0x70, 0x3C, 0x2D, 0x88, 0x14);

struct IHXCaptureSource : IUnknown {
    // Starts delivery of stream 0 at its current media type (set through the stream descriptor's
    // handler). One sink at a time: a second start replaces the sink.
    virtual HRESULT StartCapture(IHXCaptureSink* sink) = 0;
    // After it returns the sink is not called again and is released.
    virtual HRESULT StopCapture() = 0;

protected:
    ~IHXCaptureSource() = default;
};
HX_DEFINE_IID(IHXCaptureSource, 0x6B0D2F62, 0x83A4, 0x4C2E, 0x9A, 0x51, 0x1E, 0x70, 0x3C, 0x2D, 0x88, 0x14);

// A device with separate preview (0), record (1) and photo (2) streams, as the capture engine
// drives it; its media source answers this interface, and IAMVideoProcAmp and IAMCameraControl
// for its controls.
struct IHXCaptureStreams : IUnknown {
    // MF_E_NO_MORE_TYPES past the last type; MF_E_INVALIDSTREAMNUMBER for another stream.
    virtual HRESULT GetStreamMediaType(DWORD stream, DWORD index, IMFMediaType** type) = 0;
    // Only offered types are taken (MF_E_INVALIDMEDIATYPE otherwise).
    virtual HRESULT SetStreamMediaType(DWORD stream, IMFMediaType* type) = 0;
    // MF_E_NOT_INITIALIZED while none is set.
    virtual HRESULT GetCurrentStreamMediaType(DWORD stream, IMFMediaType** type) = 0;
    // Streams 0 and 1: frames of the current type to `sink` until StopStream, which returns once
    // the sink is no longer called. A failed status with a null sample reports a device error.
    virtual HRESULT StartStream(DWORD stream, IHXCaptureSink* sink) = 0;
    virtual HRESULT StopStream(DWORD stream) = 0;
    // One frame of the photo stream's current type to `sink`, on a device thread.
    virtual HRESULT CapturePhoto(IHXCaptureSink* sink) = 0;

protected:
    ~IHXCaptureStreams() = default;
};
HX_DEFINE_IID(IHXCaptureStreams, 0x6B0D2F63, 0x83A4, 0x4C2E, 0x9A, 0x51, 0x1E, 0x70, 0x3C, 0x2D, 0x88, 0x14);

namespace platform::mf {

// One video capture source as enumeration presents it.
struct CaptureDevice {
    std::u16string friendlyName;
    std::u16string symbolicLink;
    // Makes the device's media source (one reference to the requested interface).
    std::function<HRESULT(REFIID riid, void** object)> activate;
};

// Whoever lists the capture devices present on this host.
class CaptureDeviceProvider {
public:
    virtual ~CaptureDeviceProvider() = default;
    virtual std::vector<CaptureDevice> devices() = 0;
};

// The provider MFEnumDeviceSources asks; with none (null) there are no capture devices. Returns
// the previous one.
std::shared_ptr<CaptureDeviceProvider> setCaptureDeviceProvider(std::shared_ptr<CaptureDeviceProvider> provider);

// An activation object carrying the device's attributes (source type, friendly name, symbolic
// link) whose ActivateObject calls device.activate; ShutdownObject shuts the activated source down.
HRESULT createCaptureActivate(const CaptureDevice& device, IMFActivate** activate);

// The device's source transform as its post-processing plug-in sees it: output stream 0 offers the
// types of `handler` in order (then MF_E_NO_MORE_TYPES); GetAttributes gives `sourceAttributes`
// (the symbolic link). It carries no samples: the reader feeds the plug-in itself.
HRESULT createSourceTransform(IMFMediaTypeHandler* handler, IMFAttributes* sourceAttributes, IMFTransform** transform);

// Engines drop every event whose extended type `drop` accepts (null: none), as a device that does
// not answer would; for tests of their owners' time-outs.
void setEngineEventFilter(std::function<bool(const GUID& extendedType)> drop);

// The device-interface key name of a capture interface, as plug-and-play names it under
// the interface class key (kCameraInterfaceClassKey): "\\?\usb#vid_..&mi_0N#7&..#{class}\global" gives
// "##?#USB#VID_..&MI_0N#7&..#{class}" (device part upper case, the class as it stands, no
// reference string). Empty for a link of another form.
std::u16string deviceInterfaceKeyName(std::u16string_view symbolicLink);

// HKLM keys of the video-camera interface class and the post-processing plug-in value that a
// device's "#GLOBAL\Device Parameters" key may hold (a class id, REG_SZ).
inline constexpr char16_t kCameraInterfaceClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{E5323777-F976-4f5b-9B55-B94699C46E44}";
inline constexpr char16_t kPluginClsidValue[] = u"CameraPostProcessingPluginCLSID";

}  // namespace platform::mf
