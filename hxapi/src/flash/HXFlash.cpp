/*
 * Turns flash requests into 256-byte command blocks, with page data moving separately on
 * extension-unit control 1. Erases and writes pass a bounds check, then the firmware lock, and
 * then run between an opening bracket(0) and a closing bracket(1); reads need only the bounds
 * check and no bracket. The constructors differ in who owns the transport, but all of them end up
 * with one channel pointer that command() and the page loops share. With no channel, that pointer
 * stays null and operations return false.
 */
#include "flash/HXFlash.h"

#include <cstdio>
#include <cstring>

#include "device/HXUVC.h"
#include "device/HXUVCImpl.h"
#include "flash/FlashLayout.h"

using namespace hxflash;

namespace {
constexpr uint32_t kCommandChannel = 1;
constexpr uint32_t kSubCodeOrdinary = 16;
constexpr uint32_t kEraseOneSector = 32;
enum : uint32_t { kWritePages = 25, kReadPages = 26, kEraseSector = 27, kBracket = 28, kVersion = 33 };

// The command channel of a video transport; owns the transport when it made it.
class TransportChannel final : public HXFlashChannel {
public:
  TransportChannel(HXUVC* transport, bool owned) : transport_(transport), owned_(owned ? transport : nullptr) {}
  bool sendCommand(const uint8_t* block, uint8_t* reply) override { return transport_->SendCommand(block, reply); }
  bool xuRead(uint32_t control, void* buffer, uint32_t& length) override {
    return transport_->XURead(control, buffer, &length);
  }
  bool xuWrite(uint32_t control, const void* buffer, uint32_t length) override {
    return transport_->XUWrite(control, buffer, length);
  }
  uint32_t nextSequenceNumber() override { return transport_->nextSequenceNumber(); }

private:
  HXUVC* transport_;
  std::unique_ptr<HXUVC> owned_;
};

void putWord(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

// The sum is taken in 64 bits so it cannot wrap: 0xFFFFF000 plus 4096 would be 0 in 32 bits and
// pass, but here gives 0x100000000 and is refused.
bool fitsInFlash(uint32_t address, uint64_t bytes) { return uint64_t(address) + bytes <= kFlashSize; }
}  // namespace

HXFlash::HXFlash(HXUVC* given) {
  if (given) {
    uvcTransport = given;
    opened = true;
  } else {
    uvcTransport = new CHXUVC();
    opened = uvcTransport->openControlsByName(nullptr, true);
  }
  ownedTransport = std::make_unique<TransportChannel>(uvcTransport, given == nullptr);
  transport = ownedTransport.get();
  bracket(1);
}

HXFlash::HXFlash(std::unique_ptr<HXUVC> own, const char* deviceName) {
  if (own) {
    // The raw pointer must be taken before release() empties own; it stays valid because the
    // channel then owns the transport.
    uvcTransport = own.get();
    ownedTransport = std::make_unique<TransportChannel>(own.release(), true);
    transport = ownedTransport.get();
    opened = uvcTransport->openControlsByName(deviceName, true);
  }
  bracket(1);
}

HXFlash::HXFlash(HXFlashChannel& channel) : transport(&channel), opened(true) { bracket(1); }

HXFlash::HXFlash(std::unique_ptr<HXFlashChannel> channel)
    : transport(channel.get()), ownedTransport(std::move(channel)), opened(transport != nullptr) {
  bracket(1);
}

HXFlash::~HXFlash() = default;

bool HXFlash::command(uint32_t code, uint32_t subCode, uint32_t argument1, uint32_t argument2, uint8_t* reply) {
  if (!transport) return false;
  uint8_t block[256] = {};
  uint8_t scratch[256] = {};
  uint8_t* answer = reply ? reply : scratch;
  // Clearing the answer first keeps a caller's old bytes from passing for a reply when the
  // transfer fails.
  std::memset(answer, 0, 256);
  putWord(block, code);
  putWord(block + 4, subCode);
  putWord(block + 8, transport->nextSequenceNumber());
  putWord(block + 12, argument1);
  putWord(block + 16, argument2);
  return transport->sendCommand(block, answer);
}

void HXFlash::bracket(uint32_t state) { (void)command(kBracket, kSubCodeOrdinary, state, 0); }

void HXFlash::step() {
  if (writeUnlocked && progress) progress->onProgress(0);
}

bool HXFlash::readVersion(char out[16]) {
  uint8_t reply[256];
  if (!command(kVersion, kSubCodeOrdinary, 0, 0, reply)) return false;
  std::memcpy(out, reply + 20, 16);
  return true;
}

bool HXFlash::eraseSector(uint32_t address) {
  if (!transport || !fitsInFlash(address, kSectorSize)) return false;
  // Ranges only grow upward, so testing the start is enough: one starting at 0xA0000 or above
  // cannot reach the firmware area.
  if (address < kFirmwareAreaEnd && !unlocked()) {
    std::printf("Erase sector at %d is not allowed\n", int(address));
    return false;
  }
  bracket(0);
  bool ok = command(kEraseSector, kEraseOneSector, address, 0);
  bracket(1);
  return ok;
}

bool HXFlash::readPages(uint32_t address, void* buffer, uint32_t pageCount) {
  if (!transport || pageCount == 0 || !fitsInFlash(address, uint64_t(pageCount) * kPageSize)) return false;
  // One command announces the whole byte count, then each page is its own transfer: 3 pages send
  // 768 here and loop three times.
  if (!command(kReadPages, kSubCodeOrdinary, address, pageCount * kPageSize)) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t page = 0; page < pageCount; ++page, out += kPageSize) {
    step();
    uint32_t length = kPageSize;
    if (!transport->xuRead(kCommandChannel, out, length)) return false;
  }
  return true;
}

bool HXFlash::writePages(uint32_t address, const void* data, uint32_t pageCount) {
  if (!transport || pageCount == 0 || !fitsInFlash(address, uint64_t(pageCount) * kPageSize)) return false;
  if (address < kFirmwareAreaEnd && !unlocked()) {
    std::printf("Write page at %d is not allowed\n", int(address));
    return false;
  }
  bracket(0);
  bool ok = command(kWritePages, kSubCodeOrdinary, address, pageCount * kPageSize);
  const auto* in = static_cast<const uint8_t*>(data);
  // The first failed transfer ends the loop, leaving later pages unsent, but control still reaches
  // the closing bracket below.
  for (uint32_t page = 0; ok && page < pageCount; ++page, in += kPageSize) {
    step();
    ok = transport->xuWrite(kCommandChannel, in, kPageSize);
  }
  bracket(1);
  return ok;
}
