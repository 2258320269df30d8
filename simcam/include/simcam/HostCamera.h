#pragma once
// The host's own colour camera: a plain UVC-like source with preview, record and photo streams, as
// the capture engine opens it (IHXCaptureStreams), with DirectShow-style controls. It is not an HX
// camera: it has no extension unit and no flash.
//
// Streams 0 (preview) and 1 (record) offer YUY2 and NV12 at 1280x720 and 640x480, each at 30 and at
// 29.97 fps; stream 2 (photo) offers YUY2 and NV12 at 1920x1080. A frame is a moving pattern whose
// first eight bytes hold the frame counter (little endian); its device time stamp is the platform
// clock's time in 100 ns units plus the phase. Frames are paced by the platform clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mfcapture.h"

namespace simcam {

struct HostCameraConfig {
    std::string name = "Integrated Camera";
    std::string link = "\\\\?\\usb#vid_04f2&pid_b6d9&mi_00#6&2a4c1b2&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";
    // The _PLD panel: 0 top, 1 bottom, 2 left, 3 right, 4 front, 5 back, 6 unknown.
    int panel = 4;
    std::chrono::milliseconds phase{0};
    bool bottomUp = false;      // 2D buffers lock with a negative pitch
    bool shortBuffer = false;   // every buffer holds half its frame
    int errorAfter = 0;         // > 0: the device fails after that many frames of a stream
};

// The media source of one opening; each activation makes a new one.
HRESULT CreateHostCameraSource(const HostCameraConfig& config, IUnknown** source);

// The host camera as enumeration presents it (friendly name, link, activation).
platform::mf::CaptureDevice HostCameraDevice(const HostCameraConfig& config);

// The 20-byte _PLD buffer of a camera on that panel.
std::vector<uint8_t> HostCameraLocation(int panel);

// The host cameras present, after the simulated stereo cameras in enumeration order: the
// description file's "hostcam" lines and those a test attached. A link names one camera.
class HostCameras {
public:
    // Replaces a camera of the same link.
    static void attach(const HostCameraConfig& config);
    static void detach(const std::string& link);
    static void detachAll();
    static std::vector<HostCameraConfig> present();
    // The _PLD of the present camera whose link equals `link` ignoring ASCII case, if any.
    static std::optional<std::vector<uint8_t>> locationOf(const std::u16string& link);
};

}  // namespace simcam
