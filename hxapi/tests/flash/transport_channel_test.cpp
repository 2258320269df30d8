// The flash access over a video transport: every exchange goes through the transport's
// extension-unit and command-block operations.

#include <gtest/gtest.h>

#include "FlashFixture.h"
#include "device/HXUVC.h"
#include "flash/HXFlashFileSystem.h"

namespace flashtest {
namespace {

// A transport whose extension unit is the test channel; the video side is absent.
class ChannelTransport final : public HXUVC {
public:
  // The transport keeps a reference, so the channel it is given has to outlive it.
  explicit ChannelTransport(SimChannel& channel) : channel_(channel) {}
  bool openStreamByName(int, const char*, int, int, int, int, bool) override { return false; }
  bool openStream(int, int, int, int, int, int, bool) override { return false; }
  bool openControls(int, int) override { return false; }
  bool openControlsByName(const char*, bool) override { return false; }
  bool closeAll() override { return true; }
  bool isModeSupported(int, const HXUVCMode&, int) override { return false; }
  int getModes(int, const HXUVCMode**, int) override { return 0; }
  // Each forwarded exchange is counted before the channel answers, so a failed one counts too. The
  // length pointer is dereferenced unchecked and must not be null.
  bool XURead(uint32_t control, void* buffer, uint32_t* length) override {
    ++calls;
    return channel_.xuRead(control, buffer, *length);
  }
  bool XUWrite(uint32_t control, const void* buffer, uint32_t length) override {
    ++calls;
    return channel_.xuWrite(control, buffer, length);
  }
  bool SendCommand(const uint8_t* block, uint8_t* reply) override {
    ++calls;
    return channel_.sendCommand(block, reply);
  }
  // Post-increment hands out 0 first, so afterwards the field equals how many numbers have been
  // taken. The test relies on that after the flash object is gone.
  uint32_t nextSequenceNumber() override { return sequence++; }
  bool SetProperty(int, int, int, long) override { return false; }
  bool GetProperty(int, int, long*, long*) override { return false; }
  bool GetPropertyRange(int, int, long*, long*, long*, long*, long*) override { return false; }
  bool startStreams(uint32_t) override { return false; }
  bool takeFrame(int, uint8_t**, uint32_t*, double*, double*, uint32_t) override { return false; }
  bool stopStreams() override { return true; }
  bool setXUEventCallback(HXXUEventCallback*) override { return false; }
  bool setBusy(uint32_t) override { return true; }
  bool setFrameInfo(int, int, int, bool, bool, int, int) override { return true; }
  bool setRetries(int, int) override { return true; }
  bool getRetries(int*, int*) override { return true; }
  bool setPresenceCheck(bool) override { return true; }

  int calls = 0;
  uint32_t sequence = 0;

private:
  SimChannel& channel_;
};

using FlashOverTransport = FlashFixture;

TEST_F(FlashOverTransport, UsesTheGivenTransportWithoutOwningIt) {
  ChannelTransport transport(*channel);
  {
    // The inner scope ends the file system first and the flash object second, while the transport
    // still lives. The checks after the scope therefore see the state their destructors leave
    // behind.
    HXFlash overTransport(&transport);
    EXPECT_TRUE(overTransport.isOpened());
    EXPECT_EQ(overTransport.uvc(), &transport);
    EXPECT_EQ(transport.calls, 1) << "the closing bracket";
    HXFlashFileSystem fs(&overTransport);
    ASSERT_TRUE(fs.mount(true));
    std::vector<uint32_t> words(20, 0x11223344);
    ASSERT_TRUE(fs.storeRoutine(30, words.data(), 20));
    ASSERT_TRUE(fs.close());
    std::vector<uint32_t> back(1024);
    // Twenty words are stored but the read returns 32, so the result is not the stored count and
    // the buffer has to be larger than the routine. Index 19 is the last stored word.
    EXPECT_EQ(fs.readRoutine(30, back.data()), 32);
    EXPECT_EQ(back[19], 0x11223344u);
  }
  EXPECT_GT(transport.sequence, 10u) << "every block takes the transport's next sequence number";
  // Whatever bracket the flash work opened on the camera has to be closed once the flash object is
  // destroyed.
  EXPECT_FALSE(camera->flashBracketOpen());
  transport.calls = 0;
  // The transport still answers after its user has gone, which shows that it was borrowed.
  EXPECT_TRUE(transport.closeAll());
}

}  // namespace
}  // namespace flashtest
