#pragma once
// A flash channel to a simulated camera: command blocks and page transfers on control 1 of its
// extension unit, one attempt each, with a log of what was sent and faults that strike a given
// transfer.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash/HXFlashChannel.h"
#include "platform/ks.h"
#include "simcam/Camera.h"
#include "simcam/Wire.h"

namespace flashtest {

struct Exchange {
  enum Kind { Command, PageRead, PageWrite } kind;
  uint32_t command = 0;  // for Command
  uint32_t subCode = 0;
  uint32_t argument1 = 0;
  uint32_t argument2 = 0;
};

class SimChannel : public HXFlashChannel {
public:
  explicit SimChannel(simcam::Camera& camera) {
    IUnknown* filter = camera.createKsFilter(simcam::Stream::LeftRight);
    IKsTopologyInfo* topology = nullptr;
    if (filter && SUCCEEDED(filter->QueryInterface(hx_uuidof<IKsTopologyInfo>(), reinterpret_cast<void**>(&topology)))) {
      IUnknown* node = nullptr;
      if (SUCCEEDED(topology->CreateNodeInstance(1, IID_IUnknown, reinterpret_cast<void**>(&node)))) {
        node->QueryInterface(hx_uuidof<IKsControl>(), reinterpret_cast<void**>(&xu));
        node->Release();
      }
      topology->Release();
    }
    if (filter) filter->Release();
  }
  ~SimChannel() override {
    if (xu) xu->Release();
  }

  bool sendCommand(const uint8_t* block, uint8_t* reply) override {
    Exchange e{Exchange::Command};
    std::memcpy(&e.command, block, 4);
    std::memcpy(&e.subCode, block + 4, 4);
    std::memcpy(&e.argument1, block + 12, 4);
    std::memcpy(&e.argument2, block + 16, 4);
    log.push_back(e);
    if (failCommandAt == int(log.size()) - 1) return false;
    if (!transfer(simcam::kCommandChannel, const_cast<uint8_t*>(block), true)) return false;
    if (!transfer(simcam::kCommandChannel, reply, false)) return false;
    uint32_t status = 0;
    std::memcpy(&status, reply, 4);
    return status != simcam::kReplyFailed;
  }
  bool xuRead(uint32_t control, void* buffer, uint32_t& length) override {
    log.push_back({Exchange::PageRead});
    if (pageFault()) return false;
    return length == simcam::kBlockSize && transfer(control, static_cast<uint8_t*>(buffer), false);
  }
  bool xuWrite(uint32_t control, const void* buffer, uint32_t length) override {
    log.push_back({Exchange::PageWrite});
    if (pageFault()) {
      // The page never arrived: the camera drops the rest of the sequence on the next read.
      uint8_t scratch[simcam::kBlockSize];
      (void)transfer(simcam::kCommandChannel, scratch, false);
      return false;
    }
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
    return length == simcam::kBlockSize && transfer(control, copy.data(), true);
  }
  uint32_t nextSequenceNumber() override { return sequence++; }

  // The page transfer (read or write) number `n` from now fails, counted from 0.
  void failPageTransferAfter(int n) { pageFaultIn = n; }
  // Everything from the next call on fails.
  void breakDown() { broken = true; }
  void repair() { broken = false; }

  int commands(uint32_t code) const {
    int n = 0;
    for (const auto& e : log) n += e.kind == Exchange::Command && e.command == code;
    return n;
  }
  int pageTransfers() const {
    int n = 0;
    for (const auto& e : log) n += e.kind != Exchange::Command;
    return n;
  }

  std::vector<Exchange> log;
  int failCommandAt = -1;  // log index of a command that fails before reaching the camera

private:
  bool pageFault() {
    if (pageFaultIn < 0) return false;
    return pageFaultIn-- == 0;
  }
  bool transfer(uint32_t control, uint8_t* bytes, bool write) {
    if (!xu || broken) return false;
    KSP_NODE h{};
    h.Property.Set = simcam::kExtensionUnitSet;
    h.Property.Id = control;
    h.Property.Flags = (write ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET) | KSPROPERTY_TYPE_TOPOLOGY;
    h.NodeId = 1;
    ULONG returned = 0;
    return SUCCEEDED(xu->KsProperty(&h.Property, sizeof h, bytes, simcam::kBlockSize, &returned));
  }

  IKsControl* xu = nullptr;
  uint32_t sequence = 0;
  int pageFaultIn = -1;
  bool broken = false;
};

}  // namespace flashtest
