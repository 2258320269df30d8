#pragma once
// The video side of one simulated camera: its capture sources as Media Foundation media sources,
// the frames they deliver, their timing and their faults.
//
// Timing: the module has one frame clock. Each tick advances the frame counter k by one; a stream
// of rate f delivers on the ticks where k is a multiple of (fastest running rate / f), and every
// frame carries k, so depth and left/right share one counter and colour frames are numbered in
// steps of the rate ratio. Free-running, ticks come at the fastest rate on the platform clock (a
// fake clock moves them with its time); stepped, only step() makes them.
//
// Thread-safety: every method may be called from any thread. Frames are pushed to the readers'
// sinks from the tick thread (free-running) or from the caller of step().

#include <cstdint>
#include <memory>
#include <optional>

#include "simcam/HostCamera.h"
#include <string>
#include <vector>

#include "platform/unknown.h"
#include "simcam/Camera.h"
#include "simcam/VideoModes.h"

namespace simcam {

enum class Timing { FreeRunning, Stepped };

// The capture sources of one module as the host enumerates them; Unclassified is a fault case: a
// source named "HX7 Diagnostics", which no stream claims and which cannot stream.
enum class SourceKind { Depth, LeftRight, Third, Unclassified };

struct VideoOptions {
    std::vector<SourceKind> order{SourceKind::Depth, SourceKind::LeftRight, SourceKind::Third};
    Timing timing = Timing::FreeRunning;
    uint32_t sceneSeed = 1;
    // Types appended to a source's announced ones (index = stream), for edge cases such as
    // 30.05 fps, interlaced or non-square types.
    std::vector<VideoMode> extraModes[3];
    // A file this camera appends "opened" to when its first media source is made and "closed" to
    // when its last one is shut down or released, so that a test in another process sees when the
    // camera was closed. Empty: none.
    std::string trace;
};

enum class VideoFault {
    BadMagic,         // trailer magic word wrong
    BadFrameStatus,   // trailer word 2 non-zero
    BadModuleStatus,  // trailer word 9 non-zero
    BadVdfStatus,     // trailer word 14 non-zero
    DropFrames,       // frames not delivered (their numbers are skipped)
    RepeatFrames,     // frames carry the previous frame's number again
    ShortBuffer,      // current length short of the frame, trailer bytes lost, no 2D view
    PitchMismatch,    // the 2D view reports a pitch 32 bytes larger than the rows
    NullSample,       // a null sample (stream tick) instead of the frame
    Stall,            // nothing delivered for `count` ticks, or until resume() with count -1
};

class VideoCamera {
public:
    // The video side of `camera`, made on first use and kept as long as the camera lives.
    static std::shared_ptr<VideoCamera> of(const std::shared_ptr<Camera>& camera);
    ~VideoCamera();
    VideoCamera(const VideoCamera&) = delete;
    VideoCamera& operator=(const VideoCamera&) = delete;

    std::shared_ptr<Camera> camera() const;  // null once the camera is gone
    void setOptions(VideoOptions options);
    VideoOptions options() const;

    // Stepped timing: makes `ticks` ticks now (nothing when no stream runs).
    void step(int ticks = 1);
    // The next `count` frames of the stream (Stall: ticks, -1 until resume).
    void inject(Stream stream, VideoFault fault, int count = 1);
    void resume(Stream stream);

    uint32_t runningBits() const;  // 1 depth, 2 left/right, 4 colour
    uint32_t frameCounter() const;
    std::optional<VideoMode> currentMode(Stream stream) const;
    uint64_t framesDelivered(Stream stream) const;

    // The friendly name and symbolic link of a source of this camera.
    static std::string friendlyName(SourceKind kind);
    std::string symbolicLink(SourceKind kind) const;
    // A new media source for one of this camera's sources (IMFMediaSource, IHXCaptureSource and,
    // for the three stream sources, the kernel-streaming interfaces of the camera's filter).
    HRESULT createSource(SourceKind kind, IUnknown** source);

    struct Engine;

private:
    explicit VideoCamera(const std::shared_ptr<Camera>& camera);
    std::shared_ptr<Engine> engine_;
};

// Attaching cameras to this host. Unless HX_SIMCAM_CONFIG names a description file, the first
// enumeration attaches one camera built from the factory image with the released firmware
// (kReleasedFirmware, the version the camera service expects). The file, re-read whenever it
// changes, lists the cameras, one a line (blank lines and '#' comments ignored):
//   camera serial=1000002 firmware=1.0.72.0 order=LR,Z,Third,X timing=stepped seed=7
//   camera state=/path/to/camera.state      (a saved camera state; made there when missing; one that
//                                            may not be written, or in such a folder, is write-protected)
//   camera trace=/path/to/camera.trace      (VideoOptions::trace)
//   none                                    (no camera; also an empty file)
// Keys are optional; order lists the sources (Z, LR, Third, X = unclassified); platform=1 builds a new
// camera's calibration with a platform camera. Cameras the file
// attached and no longer lists are detached; cameras attached by a program are left alone.
class VideoHost {
public:
    static constexpr const char* kReleasedFirmware = "1.0.72.6";
    // Default cameras and the description file: applied on the first call, and again whenever the
    // file changed. Errors in the file are reported on standard error; bad lines are skipped.
    static void refresh();
    // Parses description text; false with one message a line for the bad lines ("line N: why"),
    // which are ignored (the good lines still count). At most kMaxCameras cameras, about 5 MB each.
    static constexpr size_t kMaxCameras = 16;
    struct CameraLine {
        std::optional<uint32_t> serial;
        std::optional<std::string> firmware, state;
        bool platformCamera = false;  // platform=1
        VideoOptions options;
    };
    static bool parse(const std::string& text, std::vector<CameraLine>& cameras, std::string& error);
    // The same, also reading "hostcam name=\"...\" link=\"...\" panel=back|front|top|bottom|left|right|unknown
    // [phase=MS] [bottomup=1] [short=1] [errorafter=N]" lines (quoted values may hold '#').
    static bool parse(const std::string& text, std::vector<CameraLine>& cameras,
                      std::vector<HostCameraConfig>& hosts, std::string& error);
};

}  // namespace simcam
