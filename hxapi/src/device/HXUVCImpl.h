/*
 * Declares the transport that ties three per-stream controls to one start signal, one busy word
 * and one sequence counter. Opening prepares a control, starting makes its reader deliver, and
 * taking reads from its frame ring. The counter and the busy word are atomic, while the arrival
 * word has its own mutex; the remaining members have no lock here and rely on the one-caller rule
 * of the interface.
 */
#pragma once
// The Media Foundation video transport: three per-stream control objects, the command-block
// sequence counter and the busy word. See HXUVC.h for the operations.

#include <atomic>
#include <memory>

#include "device/CamControl.h"
#include "device/HXUVC.h"
#include "device/SourceReader.h"
#include "platform/hresult.h"

class CHXUVC final : public HXUVC {
 public:
  // The limit for a whole start, shared by the requested streams rather than granted to each.
  static constexpr auto kStartTimeout = std::chrono::seconds(6);

  CHXUVC();
  ~CHXUVC() override;

  bool openStreamByName(int stream, const char* name, int width, int height, int fps, int format,
                        bool buffered) override;
  bool openStream(int stream, int cameraIndex, int width, int height, int fps, int format, bool buffered) override;
  bool openControls(int lrIndex, int thirdIndex) override;
  bool openControlsByName(const char* name, bool skipThird) override;
  bool closeAll() override;
  bool isModeSupported(int stream, const HXUVCMode& mode, int cameraIndex) override;
  int getModes(int stream, const HXUVCMode** modes, int cameraIndex) override;
  bool XURead(uint32_t control, void* buffer, uint32_t* length) override;
  bool XUWrite(uint32_t control, const void* buffer, uint32_t length) override;
  bool SendCommand(const uint8_t* block, uint8_t* reply) override;
  uint32_t nextSequenceNumber() override;
  bool SetProperty(int stream, int kind, int autoFlag, long value) override;
  bool GetProperty(int stream, int kind, long* flags, long* value) override;
  bool GetPropertyRange(int stream, int kind, long* minimum, long* maximum, long* step, long* defaultValue,
                        long* capsFlags) override;
  bool startStreams(uint32_t bits) override;
  bool takeFrame(int stream, uint8_t** data, uint32_t* frameNumber, double* systemTime, double* counterTime,
                 uint32_t timeoutMs) override;
  bool streamLost(int stream) override;
  bool stopStreams() override;
  bool setXUEventCallback(HXXUEventCallback* callback) override;
  bool setBusy(uint32_t value) override;
  bool setFrameInfo(int lrOffset, int zOffset, int thirdOffset, bool thirdEmbedded, bool thirdLocal, int thirdStep,
                    int zTimeOffset) override;
  bool setRetries(int count, int pauseMs) override;
  bool getRetries(int* count, int* pauseMs) override;
  bool setPresenceCheck(bool check) override;

 private:
  // Gives null for a stream outside 0 to 2, so callers must test the result before use.
  CamControl* control(int stream) const;
  bool openStreamOn(int stream, int width, int height, int fps, int format, bool buffered);

  TransportStartup startup_;  // before controls_, which hold it
  // The index is the stream number. The destructor empties this array itself, while the members
  // declared below it are still alive.
  std::unique_ptr<CamControl> controls_[3];
  std::atomic<uint32_t> sequence_{0};
  // Nonzero refuses extension-unit reads, writes and commands as well as property calls.
  // startStreams sets it to 1 and leaves it at 0 whatever setBusy had stored before.
  std::atomic<uint32_t> busy_{0};  // read by control calls of other callers
  HRESULT comInit_ = E_FAIL;
  // Lets the destructor pair MFShutdown with a successful MFStartup only.
  bool mfStarted_ = false;
  HXArrival arrival_;  // outlives the readers, so a late first frame never writes into a dead start
};
