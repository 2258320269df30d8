#pragma once
// The flash access's view of a device transport: command blocks and page transfers on
// extension-unit control 1. Borrows the transport.

#include "device/HXUVC.h"
#include "flash/HXFlashChannel.h"

class HXTransportChannel : public HXFlashChannel {
  public:
    explicit HXTransportChannel(HXUVC* transport) : transport_(transport) {}
    bool sendCommand(const uint8_t* block, uint8_t* reply) override {
        return transport_ && transport_->SendCommand(block, reply);
    }
    bool xuRead(uint32_t control, void* buffer, uint32_t& length) override {
        return transport_ && transport_->XURead(control, buffer, &length);
    }
    bool xuWrite(uint32_t control, const void* buffer, uint32_t length) override {
        return transport_ && transport_->XUWrite(control, buffer, length);
    }
    uint32_t nextSequenceNumber() override { return transport_ ? transport_->nextSequenceNumber() : 0; }
    HXUVC* transport() const { return transport_; }

  private:
    HXUVC* transport_;
};
