/*
 * Routes the transport's operations to three control objects, indexed by stream number, and
 * answers an unknown stream with a failed or empty result. A caller opens streams or controls,
 * starts the streams and then takes frames. Frames pass from a stream's reader on a worker thread
 * through its frame ring to takeFrame, while the first frame of a start is also signalled through
 * the shared arrival word. Extension-unit traffic goes through the control object of stream 1. A
 * nonzero busy word makes extension-unit transfers and property calls fail at once, which keeps
 * them out while a start is under way.
 */
#include "device/HXUVCImpl.h"

#include <cstring>
#include <string>

#include "core/HXLog.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/mfapi.h"
#include "platform/synch.h"

CHXUVC::CHXUVC() {
  comInit_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  LOG4CXX_TRACE(hxLogger(), "Construct HXUVC");
  // The start-up pause comes later, once a camera is found (TransportStartup).
  mfStarted_ = SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET));
  for (int s = 0; s < 3; ++s) controls_[s] = std::make_unique<CamControl>(s, startup_);
  // The depth control keeps a plain pointer to the left/right control, whose extension unit
  // answers the camera clock, so both must exist here and stay alive together.
  controls_[0]->setTimeBaseControl(controls_[1].get());
}

// Closes all three controls before the first is destroyed, since control 0 still refers to control
// 1. Media Foundation is shut down only after the controls are gone, and only if its start
// succeeded.
CHXUVC::~CHXUVC() {
  for (auto& c : controls_) c->close();
  for (auto& c : controls_) c.reset();
  if (mfStarted_) MFShutdown();
  LOG4CXX_TRACE(hxLogger(), "Destruct HXUVC");
  if (comInit_ == S_OK) CoUninitialize();
}

CamControl* CHXUVC::control(int stream) const {
  if (stream < 0 || stream > 2) return nullptr;
  return controls_[stream].get();
}

// Takes neither name nor index: both open methods must have stored them in the control before they
// call this.
bool CHXUVC::openStreamOn(int stream, int width, int height, int fps, int format, bool buffered) {
  CamControl* c = control(stream);
  return c != nullptr && c->openStream(width, height, fps, format, buffered);
}

bool CHXUVC::openStreamByName(int stream, const char* name, int width, int height, int fps, int format,
                              bool buffered) {
  CamControl* c = control(stream);
  if (c == nullptr || name == nullptr || std::strlen(name) <= 4) return false;
  c->setNames(name);
  c->setCameraIndex(-1);
  return openStreamOn(stream, width, height, fps, format, buffered);
}

bool CHXUVC::openStream(int stream, int cameraIndex, int width, int height, int fps, int format, bool buffered) {
  CamControl* c = control(stream);
  if (c == nullptr) return false;
  c->setDefaultNames();
  c->setCameraIndex(cameraIndex);
  return openStreamOn(stream, width, height, fps, format, buffered);
}

// Keeps a unit that is already open; otherwise it finds the source and opens the unit. The result
// is read from the units' state afterwards, so a failed search and a failed open look alike. The
// Third unit is tried even when the left/right one failed, but success needs both.
bool CHXUVC::openControls(int lrIndex, int thirdIndex) {
  CamControl* lr = controls_[1].get();
  lr->setCameraIndex(lrIndex);
  lr->setDefaultNames();
  if (!lr->hasExtensionUnit() && lr->findSource()) lr->openExtensionUnit();
  bool ok = lr->hasExtensionUnit();
  if (thirdIndex != -2) {
    CamControl* third = controls_[2].get();
    third->setCameraIndex(thirdIndex);
    if (!third->hasProcessingUnit()) {
      third->setDefaultNames();
      if (third->findSource()) third->openProcessingUnit();
    }
    ok = ok && third->hasProcessingUnit();
  }
  return ok;
}

bool CHXUVC::openControlsByName(const char* name, bool skipThird) {
  CamControl* lr = controls_[1].get();
  lr->setCameraIndex(-1);
  // A name is used only when its fourth character is a backslash; otherwise the default names.
  if (name != nullptr && std::strlen(name) >= 4 && name[3] == '\\')
    lr->setNames(name);
  else
    lr->setDefaultNames();
  if (!lr->hasExtensionUnit() && lr->findSource()) lr->openExtensionUnit();
  bool ok = lr->hasExtensionUnit();
  if (!skipThird) {
    CamControl* third = controls_[2].get();
    third->setCameraIndex(-1);
    if (!third->hasProcessingUnit()) {
      third->setDefaultNames();
      if (third->findSource()) third->openProcessingUnit();
    }
    ok = ok && third->hasProcessingUnit();
  }
  return ok;
}

bool CHXUVC::closeAll() {
  for (auto& c : controls_) c->close();
  return true;
}

// All four mode fields must match, so a listed 30 fps mode does not satisfy a request for the same
// size at 60 fps. An empty list gives false.
bool CHXUVC::isModeSupported(int stream, const HXUVCMode& mode, int cameraIndex) {
  const HXUVCMode* modes = nullptr;
  const int n = getModes(stream, &modes, cameraIndex);
  for (int i = 0; i < n; ++i)
    if (modes[i] == mode) return true;
  return false;
}

int CHXUVC::getModes(int stream, const HXUVCMode** modes, int cameraIndex) {
  CamControl* c = control(stream);
  // *modes is left as it was here, which is why isModeSupported sets its pointer to null
  // beforehand.
  if (c == nullptr) return 0;
  c->setCameraIndex(cameraIndex);
  return c->modes(modes);
}

bool CHXUVC::XURead(uint32_t control, void* buffer, uint32_t* length) {
  if (busy_ != 0 || length == nullptr) return false;
  // The driver call works on a ULONG, a different type from uint32_t, hence the copy. The count is
  // stored back after a failed read too, but a busy refusal leaves it unchanged.
  ULONG n = *length;
  const bool ok = controls_[1]->xu().read(control, buffer, &n);
  *length = n;
  return ok;
}

bool CHXUVC::XUWrite(uint32_t control, const void* buffer, uint32_t length) {
  if (busy_ != 0) return false;
  return controls_[1]->xuWrite(control, buffer, length);
}

bool CHXUVC::SendCommand(const uint8_t* block, uint8_t* reply) {
  if (busy_ != 0) return false;
  return controls_[1]->xu().sendCommand(block, reply);
}

// Returns the value before the increment: 0, 1, 2 and so on, wrapping to 0 after 4294967295. The
// atomic step gives concurrent callers different numbers.
uint32_t CHXUVC::nextSequenceNumber() { return sequence_.fetch_add(1); }

bool CHXUVC::SetProperty(int stream, int kind, int autoFlag, long value) {
  CamControl* c = control(stream);
  if (busy_ != 0 || c == nullptr) return false;
  return setVideoProperty(c->properties(), c->propertyRetries(), kind, autoFlag, value);
}

bool CHXUVC::GetProperty(int stream, int kind, long* flags, long* value) {
  CamControl* c = control(stream);
  if (busy_ != 0 || c == nullptr) return false;
  return getVideoProperty(c->properties(), c->propertyRetries(), kind, flags, value);
}

bool CHXUVC::GetPropertyRange(int stream, int kind, long* minimum, long* maximum, long* step, long* defaultValue,
                              long* capsFlags) {
  CamControl* c = control(stream);
  if (busy_ != 0 || c == nullptr) return false;
  return getVideoPropertyRange(c->properties(), c->propertyRetries(), kind, minimum, maximum, step, defaultValue,
                               capsFlags);
}

bool CHXUVC::startStreams(uint32_t bits) {
  if (bits == 0) return true;
  {
    // Cleared before a reader is started; bits left from an earlier start would otherwise satisfy
    // the wait without a new frame.
    std::lock_guard<std::mutex> guard(arrival_.mutex);
    arrival_.bits = 0;
  }
  busy_ = 1;
  for (int stream : {2, 1, 0}) {
    // With bits 5 (1 + 4), streams 2 and 0 are started and stream 1 is passed over.
    if ((bits & (1u << stream)) == 0) continue;
    controls_[stream]->startReader(&arrival_);
  }
  bool arrived;
  {
    auto clock = platform::clock();
    std::unique_lock<std::mutex> lock(arrival_.mutex);
    // One deadline covers all the requested streams together. A stream that delivers nothing keeps
    // its bit clear, so the start fails when the time runs out.
    arrived = clock->waitFor(lock, arrival_.signal, kStartTimeout, [&] { return arrival_.bits == bits; });
  }
  busy_ = 0;
  if (!arrived) {
    // This stops every stream that has a reader, not just the ones requested in this call.
    stopStreams();
    return false;
  }
  return true;
}

bool CHXUVC::takeFrame(int stream, uint8_t** data, uint32_t* frameNumber, double* systemTime, double* counterTime,
                       uint32_t timeoutMs) {
  CamControl* c = control(stream);
  if (c == nullptr || c->ring() == nullptr) return false;
  FrameRing* ring = c->ring();
  uint8_t* frame = nullptr;
  // A lost camera sends no more frames, so this answers at once with null data instead of using up
  // the timeout. The caller tells this from an ordinary timeout through streamLost.
  if (ring->lost()) {
    if (data != nullptr) *data = nullptr;
    return true;
  }
  // Frames queued means the event is set: skip the wait, which costs the platform an allocation.
  if (ring->filled() > 0 || WaitForSingleObject(ring->available(), timeoutMs) == WAIT_OBJECT_0)
    frame = ring->take(frameNumber, systemTime, counterTime);
  if (data != nullptr) *data = frame;
  return true;
}

bool CHXUVC::streamLost(int stream) {
  CamControl* c = control(stream);
  return c != nullptr && c->ring() != nullptr && c->ring()->lost();
}

bool CHXUVC::stopStreams() {
  for (auto& c : controls_)
    if (c->reader() != nullptr) c->stopReader();
  return true;
}

bool CHXUVC::setXUEventCallback(HXXUEventCallback* callback) {
  controls_[1]->setXUCallback(callback);
  return true;
}

bool CHXUVC::setBusy(uint32_t value) {
  busy_ = value;
  return true;
}

bool CHXUVC::setFrameInfo(int lrOffset, int zOffset, int thirdOffset, bool thirdEmbedded, bool thirdLocal,
                          int thirdStep, int zTimeOffset) {
  // An offset of 0 leaves that stream's reader untouched. Only depth is given a time offset, and
  // only Third can have another step or an embedded or local trailer.
  if (zOffset != 0 && controls_[0]->reader()) controls_[0]->reader()->setFrameInfo(zOffset, zTimeOffset, 1, false, false);
  if (lrOffset != 0 && controls_[1]->reader()) controls_[1]->reader()->setFrameInfo(lrOffset, 0, 1, false, false);
  if (thirdOffset != 0 && controls_[2]->reader())
    controls_[2]->reader()->setFrameInfo(thirdOffset, 0, thirdStep, thirdEmbedded, thirdLocal);
  return true;
}

bool CHXUVC::setRetries(int count, int pauseMs) {
  controls_[1]->xu().setRetries(count, pauseMs);
  return true;
}

bool CHXUVC::getRetries(int* count, int* pauseMs) {
  controls_[1]->xu().getRetries(count, pauseMs);
  return true;
}

bool CHXUVC::setPresenceCheck(bool check) {
  controls_[1]->setPresenceCheck(check);
  return true;
}
