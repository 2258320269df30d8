#pragma once
// One stream's state inside the video transport: its capture source, media type, source reader and
// frame ring, its mode list, and its control side (the extension unit on stream 1, the video
// properties of the source, the processing unit on stream 2).
//
// Threads: the caller's thread; the extension unit serialises its own calls (event thread).

#include <memory>
#include <string>
#include <vector>

#include "device/ExtensionUnit.h"
#include "device/FrameRing.h"
#include "device/HXUVC.h"
#include "device/VideoProperties.h"
#include "platform/ks.h"
#include "platform/mfidl.h"

class CSourceReader;
struct HXArrival;

// A capture source as enumeration lists it.
struct HXCaptureSourceInfo {
  std::string name;  // friendly name, low byte of each UTF-16 unit
  IMFActivate* activate = nullptr;
  std::string link;  // symbolic link, the same way
};

// The video capture sources present now, in enumeration order; the caller releases each
// activation object. False when enumeration failed.
bool listCaptureSources(std::vector<HXCaptureSourceInfo>& sources);
void releaseCaptureSources(std::vector<HXCaptureSourceInfo>& sources);

// The transport's start-up pause, taken once before its first capture source is activated: a
// transport made only to look for a camera that is not there waits for nothing.
class TransportStartup {
 public:
  void beforeFirstActivation();

 private:
  bool paused_ = false;
};

class CamControl {
 public:
  static constexpr int kMaxModes = 48;

  CamControl(int stream, TransportStartup& startup);
  ~CamControl();
  CamControl(const CamControl&) = delete;
  CamControl& operator=(const CamControl&) = delete;

  int stream() const { return stream_; }

  void setDefaultNames();
  void setNames(const std::string& name);
  void setCameraIndex(int index) { cameraIndex_ = index; }
  // Finds and activates the capture source for the names or the camera index (kept once found).
  bool findSource();
  bool openExtensionUnit();
  bool openProcessingUnit();
  bool hasExtensionUnit() const { return xu_.isOpen(); }
  bool hasProcessingUnit() const { return ksProcAmp_ != nullptr; }

  bool openStream(int width, int height, int fps, int format, bool buffered);
  int modes(const HXUVCMode** list);
  void close();

  bool startReader(HXArrival* arrival);
  void stopReader();
  CSourceReader* reader() const { return reader_; }
  FrameRing* ring() const { return ring_.get(); }
  bool stopped() const { return stopped_; }
  void setStopped(bool stopped) { stopped_ = stopped; }

  ExtensionUnit& xu() { return xu_; }
  bool xuWrite(uint32_t control, const void* buffer, uint32_t length);
  VideoPropertyInterfaces properties() const { return {procAmp_, cameraControl_, ksProcAmp_}; }
  VideoPropertyRetries propertyRetries() const;

  void setXUCallback(HXXUEventCallback* callback) { xuCallback_ = callback; }
  void setTimeBaseControl(CamControl* control) { timeBaseControl_ = control; }
  void setPresenceCheck(bool check) { presenceCheck_ = check; }

 private:
  bool chooseMediaType();
  void releaseInterfaces();

  const int stream_;
  TransportStartup& startup_;
  ExtensionUnit xu_;
  IMFMediaSource* source_ = nullptr;
  std::unique_ptr<FrameRing> ring_;
  std::string name1_, name2_;
  int width_ = 0, height_ = 0, bitsPerFrame_ = 0, fps_ = 0;
  bool stopped_ = true;
  std::vector<HXUVCMode> modes_;
  IAMVideoProcAmp* procAmp_ = nullptr;
  IVideoProcAmp* ksProcAmp_ = nullptr;
  IAMCameraControl* cameraControl_ = nullptr;
  IMFMediaType* mediaType_ = nullptr;
  CSourceReader* reader_ = nullptr;  // one reference
  GUID subtype1_{}, subtype2_{};
  HXXUEventCallback* xuCallback_ = nullptr;
  int cameraIndex_ = -1;
  CamControl* timeBaseControl_ = nullptr;
  bool presenceCheck_ = true;
};
