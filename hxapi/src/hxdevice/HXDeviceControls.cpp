// Depth, stream and housekeeping controls: one extension-unit control or one command block each.
#include <cstring>
#include <stdexcept>
#include <string>

#include "device/HXUVC.h"
#include "hxdevice/HXDevice.h"

namespace {

// Turns typed camera settings into small byte buffers and hands them to the transport by one of
// two routes. Most settings go through xuWrite and xuRead, which address a control by number and
// throw the caller's text when the transfer fails. Constants and registers instead travel as
// 256-byte command blocks through SendCommand, and the answer comes back in a reply block of the
// same size. Many of the stream settings are refused once beforeCapture is false, whereas the
// emitter, temperature, depth and register calls carry no such check.
constexpr uint32_t kLastErrorControl = 12;
// Compared with reply word 0 by the two QARLIM methods; registerCommand judges its reply by word 3
// instead.
constexpr uint32_t kReplyFailed = 23;

// Words are counted in units of four bytes, so word 4 covers bytes 16-19 and a 256-byte block
// holds words 0-63. The copy keeps the host's byte order, and the index is not range checked.
void putWord(uint8_t* block, int word, uint32_t value) { std::memcpy(block + 4 * word, &value, 4); }
uint32_t getWord(const uint8_t* block, int word) {
    uint32_t v = 0;
    std::memcpy(&v, block + 4 * word, 4);
    return v;
}

}  // namespace

void HXDevice::xuWrite(uint32_t control, const void* data, uint32_t length, const char* text) {
    // A missing transport ends in the same runtime_error as a failed transfer, so callers need no
    // null check of their own.
    if (!transport || !transport->XUWrite(control, data, length)) throw std::runtime_error(text);
}

void HXDevice::xuRead(uint32_t control, void* data, uint32_t length, const char* text) {
    // Clearing first means that bytes the transfer does not fill read as zero rather than as stale
    // data. Several getters pass the caller's own variable, so its old value is lost even when the
    // read then throws.
    std::memset(data, 0, length);
    // The length is passed by pointer and the value left in n is not looked at, so only the result
    // of XURead decides success.
    uint32_t n = length;
    if (!transport || !transport->XURead(control, data, &n)) throw std::runtime_error(text);
}

int HXDevice::lastErrorAfterWrite() {
    uint8_t code = 0;
    uint32_t n = 1;
    // Reads the control directly instead of through xuRead, because the write has already gone
    // through and an unreadable code must not throw. -1 cannot collide with a real code, which is
    // 0-255. Call this before any other control transfer, so that the code still belongs to that
    // write.
    if (!transport || !transport->XURead(kLastErrorControl, &code, &n)) return -1;
    return code;
}

bool HXDevice::SetStreamIntent(uint8_t bits) {
    if (!beforeCapture) throw std::logic_error("SetStreamIntent can only be called before stream started.");
    xuWrite(3, &bits, 1, "XUWrite failed in HXDevice::SetStreamIntent");
    return true;
}

bool HXDevice::GetStreamIntent(uint8_t& bits) {
    // A null transport is caught here as a logic_error, before xuRead could report it as a
    // runtime_error.
    if (!beforeCapture || !transport) {
        throw std::logic_error("GetStreamIntent can only be called before stream started.");
    }
    xuRead(3, &bits, 1, "XURead failed in HXDevice::GetStreamIntent");
    return true;
}

bool HXDevice::setZUnits(uint32_t units) {
    requireBeforeCapture("HXDevice::setZUnits");
    xuWrite(4, &units, 4, "XUWrite failed in HXDevice::setZUnits");
    return true;
}

bool HXDevice::getZUnits(uint32_t& units) {
    requireBeforeCapture("HXDevice::getZUnits");
    xuRead(4, &units, 4, "XURead failed in HXDevice::getZUnits");
    return true;
}

bool HXDevice::setMinMaxZ(uint16_t minimum, uint16_t maximum) {
    requireBeforeCapture("HXDevice::setMinMaxZ");
    // Four bytes with the minimum first; getMinMaxZ unpacks them in the same order. The two values
    // are not compared with each other here.
    const uint16_t range[2] = {minimum, maximum};
    xuWrite(5, range, 4, "XUWrite failed in HXDevice::setMinMaxZ");
    return true;
}

bool HXDevice::getMinMaxZ(uint16_t& minimum, uint16_t& maximum) {
    requireBeforeCapture("HXDevice::getMinMaxZ");
    // Reading into a local array leaves both outputs untouched if the transfer throws.
    uint16_t range[2];
    xuRead(5, range, 4, "XURead failed in HXDevice::getMinMaxZ");
    minimum = range[0];
    maximum = range[1];
    return true;
}

bool HXDevice::setDisparityOutputMode(bool enabled, double multiplier) {
    if (!beforeCapture) throw std::logic_error("Disparity cannot be changed wile camera is streaming.");
    // The block is packed as a 4-byte flag in bytes 0-3 and the double in bytes 4-11. A struct of
    // the same members would usually be padded to 16 bytes, so the fields are copied in one by
    // one.
    uint8_t block[12];
    const uint32_t flag = enabled ? 1 : 0;
    std::memcpy(block, &flag, 4);
    std::memcpy(block + 4, &multiplier, 8);
    xuWrite(6, block, 12, "XUWrite failed in HXDevice::setDisparityOutputMode");
    // The transfer can succeed although the camera rejects the value, so the error code is asked
    // for separately. Only 5 and 1 are turned into exceptions; any other code, including -1 for an
    // unreadable one, counts as success.
    const int code = lastErrorAfterWrite();
    if (code == 5) throw std::runtime_error("Disparity to set is out of range.");
    if (code == 1) throw std::runtime_error("Disparity cannot be changed wile camera is streaming.");
    return true;
}

bool HXDevice::getDisparityOutputMode(bool& enabled, double& multiplier) {
    requireBeforeCapture("HXDevice::getDisparityOutputMode");
    uint8_t block[12];
    xuRead(6, block, 12, "XURead failed in HXDevice::getDisparityOutputMode");
    uint32_t flag = 0;
    std::memcpy(&flag, block, 4);
    std::memcpy(&multiplier, block + 4, 8);
    enabled = flag != 0;
    return true;
}

bool HXDevice::setLRRectification(bool on) {
    requireBeforeCapture("HXDevice::setLRRectification");
    const uint8_t b = on ? 1 : 0;
    xuWrite(7, &b, 1, "XUWrite failed in HXDevice::setLRRectification");
    return true;
}

bool HXDevice::getLRRectification(bool& on) {
    requireBeforeCapture("HXDevice::getLRRectification");
    uint8_t b = 0;
    xuRead(7, &b, 1, "XURead failed in HXDevice::getLRRectification");
    on = b != 0;
    return true;
}

bool HXDevice::setEmitterControl(bool on) {
    // There is no capture check, so the emitter can be switched while streaming.
    const uint8_t b = on ? 1 : 0;
    xuWrite(8, &b, 1, "XUWrite failed HXDevice::setEmitterControl");
    return true;
}

bool HXDevice::getEmitterControl(bool& on) {
    uint8_t b = 0;
    xuRead(8, &b, 1, "XURead failed HXDevice::getEmitterControl");
    // The byte is read differently by phase. While capturing, bit 0 alone gives the answer. Before
    // capture, bit 2 (value 4) tells whether a choice was made and bit 1 (value 2) holds it: 6
    // gives on, 4 gives off, and 1 falls through to bit 0 of streamBits.
    if (!beforeCapture) {
        on = b & 1;
    } else if (b & 4) {
        on = (b & 2) != 0;
    } else {
        on = (streamBits & 1) != 0;  // unchosen, the emitter follows the depth stream
    }
    return true;
}

bool HXDevice::readTemperature(int8_t& t0, int8_t& t1, int8_t& t2, int8_t& t3) {
    // The four readings are signed bytes, so a raw 0xF6 comes out as -10.
    int8_t t[4];
    xuRead(9, t, 4, "XURead failed HXDevice::readTemperature");
    t0 = t[0];
    t1 = t[1];
    t2 = t[2];
    t3 = t[3];
    return true;
}

bool HXDevice::resetTemperatureMinMax() {
    // Uses the same control that readTemperature reads; writing four zero bytes to it is the reset
    // request.
    const uint8_t zeros[4] = {0, 0, 0, 0};
    xuWrite(9, zeros, 4, "XUWrite failed HXDevice::resetTemperatureMinMax");
    return true;
}

bool HXDevice::setDepth(const uint32_t values[10]) {
    // 40 bytes are ten 4-byte words. The array parameter is really a pointer, so the compiler does
    // not enforce the size and the caller must supply all ten.
    xuWrite(10, values, 40, "XUWrite failed in HXDevice::setDepth");
    return true;
}

bool HXDevice::getDepth(uint32_t values[10]) {
    xuRead(10, values, 40, "XURead failed in HXDevice::getDepth");
    return true;
}

bool HXDevice::getLastError(uint8_t& code) {
    // Unlike lastErrorAfterWrite, a failed read throws here, since the code is what the caller
    // asked for.
    xuRead(kLastErrorControl, &code, 1, "XURead failed HXDevice::getLastError");
    return true;
}

bool HXDevice::setUseEmbeddedFrameCountsThird(bool on) {
    requireBeforeCapture("HXDevice::setUseEmbeddedFrameCountsThird");
    const uint8_t b = on ? 1 : 0;
    xuWrite(13, &b, 1, "XUWrite failed in HXDevice::setUseEmbeddedFrameCountsThird");
    return true;
}

bool HXDevice::getUseEmbeddedFrameCountsThird(bool& on) {
    requireBeforeCapture("HXDevice::getUseEmbeddedFrameCountsThird");
    uint8_t b = 0;
    xuRead(13, &b, 1, "XURead failed in HXDevice::getUseEmbeddedFrameCountsThird");
    on = b != 0;
    return true;
}

bool HXDevice::Reset() {
    // Only the request is sent; the fields of this object, such as beforeCapture and the chosen
    // modes, are left as they are.
    const uint8_t one = 1;
    xuWrite(16, &one, 1, "XUWrite failed in HXDevice::Reset");
    return true;
}

bool HXDevice::setDisParityShift(uint32_t shift) {
    xuWrite(19, &shift, 4, "XUWrite failed in HXDevice::setDisParityShift");
    // The range is not checked on the host: the shift is written first and the camera's code 5
    // reports a refusal. An unreadable code (-1) passes as success.
    if (lastErrorAfterWrite() == 5) {
        throw std::runtime_error("Disparity shift to set is out of range. The min is 0 and the max is 512.");
    }
    return true;
}

bool HXDevice::getDisParityShift(uint32_t& shift) {
    xuRead(19, &shift, 4, "XURead failed in HXDevice::getDisParityShift");
    return true;
}

bool HXDevice::GetStatus(uint32_t& status) {
    xuRead(20, &status, 4, "XURead failed HXDevice::GetStatus");
    return true;
}

bool HXDevice::setRecParameters(const uint8_t block[144]) {
    // The length is fixed at 144 bytes whatever the caller passes, so a shorter buffer would be
    // read past its end.
    xuWrite(24, block, 144, "XUWrite failed in HXDevice::setRecParameters");
    return true;
}

bool HXDevice::getRecParameters(uint8_t block[144]) {
    xuRead(24, block, 144, "XURead failed in HXDevice::getRecParameters");
    return true;
}

bool HXDevice::setDisparityRT(uint8_t value) {
    xuWrite(25, &value, 1, "XUWrite failed in HXDevice::setDisparityRT");
    return true;
}

bool HXDevice::getDisparityRT(uint8_t& value) {
    xuRead(25, &value, 1, "XURead failed in HXDevice::getDisparityRT");
    return true;
}

bool HXDevice::setQARLIMConstant(uint32_t index, uint32_t value) {
    requireBeforeCapture("HXDevice::setQARLIMConstant");
    uint8_t block[256] = {};
    uint8_t reply[256] = {};
    putWord(block, 0, 65);
    // In this command the sequence number sits in word 1, whereas the register commands carry it
    // in word 2. With no transport a 0 fills the place, and the test below throws before anything
    // is sent.
    putWord(block, 1, transport ? transport->nextSequenceNumber() : 0);
    putWord(block, 2, 16);
    putWord(block, 3, index);
    putWord(block, 4, value);
    // Two failures are told apart from success: the exchange itself failing, and a completed
    // exchange whose reply word 0 is the failure code.
    if (!transport || !transport->SendCommand(block, reply) || getWord(reply, 0) == kReplyFailed) {
        throw std::runtime_error("SendCommand failed in HXDevice::setQARLIMConstant");
    }
    return true;
}

bool HXDevice::getQARLIMConstant(uint32_t index, uint32_t& value) {
    requireBeforeCapture("HXDevice::getQARLIMConstant");
    uint8_t block[256] = {};
    uint8_t reply[256] = {};
    putWord(block, 0, 66);
    putWord(block, 1, transport ? transport->nextSequenceNumber() : 0);
    putWord(block, 2, 16);
    putWord(block, 3, index);
    if (!transport || !transport->SendCommand(block, reply) || getWord(reply, 0) == kReplyFailed) {
        throw std::runtime_error("SendCommand failed in HXDevice::getQARLIMConstant");
    }
    // The value comes back in word 4, the same position setQARLIMConstant uses to send it. It is
    // assigned only after the checks, so a throw leaves the output unchanged.
    value = getWord(reply, 4);
    return true;
}

// --- register commands ---

bool HXDevice::registerCommand(uint32_t command, uint32_t deviceWord, uint32_t reg, uint32_t value,
                               uint8_t* reply) {
    // Lays out command, device word, sequence number, register and value in words 0-4. The
    // caller's reply must hold 256 bytes; it is cleared here, which lets callers pass an
    // uninitialised array and still read defined bytes after a failure. Success needs both a
    // completed exchange and 16 in reply word 3. Failure is returned, not thrown, so that each
    // caller picks its own text.
    uint8_t block[256] = {};
    std::memset(reply, 0, 256);
    putWord(block, 0, command);
    putWord(block, 1, deviceWord);
    putWord(block, 2, transport ? transport->nextSequenceNumber() : 0);
    putWord(block, 3, reg);
    putWord(block, 4, value);
    return transport && transport->SendCommand(block, reply) && getWord(reply, 3) == 16;
}

namespace {

// The target goes in the upper 16 bits and 17 in the lower, since the shift binds tighter than the
// OR: target 5 gives 0x00050011.
constexpr uint32_t imagerWord(uint32_t target) { return target << 16 | 17; }

// Device word of a single-imager selector, or 0.
uint32_t singleImager(int sensor) {
    // 0 is free to mean "not a single imager" because each real device word has a nonzero lower
    // half. The combined selectors kSensorLR and kSensorAll therefore also give 0.
    switch (sensor) {
        case HXDevice::kSensorLeft:
            return imagerWord(5);
        case HXDevice::kSensorRight:
            return imagerWord(4);
        case HXDevice::kSensorThird:
            return imagerWord(17);
        default:
            return 0;
    }
}

}  // namespace

bool HXDevice::writeImagerReg(int sensor, uint16_t reg, uint8_t value) {
    uint8_t reply[256];
    // A zero word skips this branch and leaves the selector to the combined cases below.
    if (const uint32_t word = singleImager(sensor)) {
        if (!registerCommand(18, word, reg, value, reply)) {
            throw std::runtime_error("SendCommand failed HXDevice::writeImagerReg One");
        }
        return true;
    }
    if (sensor == kSensorLR || sensor == kSensorAll) {
        // Each call stands to the left of && so that it runs even when an earlier imager failed;
        // with ok first, one failure would skip the rest. A partial failure returns false instead
        // of throwing, and imagers already written keep the new value.
        bool ok = registerCommand(18, imagerWord(5), reg, value, reply);
        ok = registerCommand(18, imagerWord(4), reg, value, reply) && ok;
        if (sensor == kSensorAll) ok = registerCommand(18, imagerWord(17), reg, value, reply) && ok;
        return ok;
    }
    throw std::invalid_argument("Bad sensor targeted in HXDevice::writeImagerReg One");
}

bool HXDevice::readImagerReg(int sensor, uint16_t reg, uint8_t& value) {
    const uint32_t word = singleImager(sensor);
    // Combined selectors are rejected too, because one output cannot hold the values of several
    // imagers.
    if (!word) throw std::invalid_argument("Bad sensor targeted in HXDevice::readImagerReg One");
    uint8_t reply[256];
    const bool ok = registerCommand(17, word, reg, 0, reply);
    // Byte 16 is the first byte of reply word 4. It is stored before the success check, so the
    // output is overwritten even when the call throws.
    value = reply[16];
    if (!ok) throw std::runtime_error("SendCommand failed HXDevice::readImagerReg One");
    return true;
}

bool HXDevice::writeImagerRegTwo(int sensor, uint16_t reg, uint16_t value) {
    if (sensor != kSensorThird)
        throw std::invalid_argument("Bad sensor targeted in HXDevice::writeImagerReg Two");
    uint8_t reply[256];
    // The two-byte form addresses the Third sensor as target 33, and the four-byte form as 49,
    // where the one-byte form uses 17.
    if (!registerCommand(18, imagerWord(33), reg, value, reply)) {
        throw std::runtime_error("SendCommand failed HXDevice::writeImagerReg two");
    }
    return true;
}

bool HXDevice::readImagerRegTwo(int sensor, uint16_t reg, uint16_t& value) {
    if (sensor != kSensorThird)
        throw std::invalid_argument("Bad sensor targeted in HXDevice::readImagerReg Two");
    uint8_t reply[256];
    const bool ok = registerCommand(17, imagerWord(33), reg, 0, reply);
    // Takes the first two bytes of reply word 4; the one-byte read takes one and the four-byte
    // read takes the whole word.
    std::memcpy(&value, reply + 16, 2);
    if (!ok) throw std::runtime_error("SendCommand failed HXDevice::readImagerReg Two");
    return true;
}

bool HXDevice::writeImagerRegThree(int sensor, uint16_t reg, uint32_t value) {
    if (sensor != kSensorThird)
        throw std::invalid_argument("Bad sensor targeted in HXDevice::writeImagerReg Three");
    uint8_t reply[256];
    if (!registerCommand(18, imagerWord(49), reg, value, reply)) {
        throw std::runtime_error("SendCommand failed HXDevice::writeImagerReg Three");
    }
    return true;
}

bool HXDevice::readImagerRegThree(int sensor, uint16_t reg, uint32_t& value) {
    if (sensor != kSensorThird)
        throw std::invalid_argument("Bad sensor targeted in HXDevice::readImagerReg Three");
    uint8_t reply[256];
    const bool ok = registerCommand(17, imagerWord(49), reg, 0, reply);
    value = getWord(reply, 4);
    if (!ok) throw std::runtime_error("SendCommand failed HXDevice::readImagerReg Three");
    return true;
}

bool HXDevice::WriteRegister(uint32_t reg, uint32_t value) {
    uint8_t block[256] = {};
    uint8_t reply[256] = {};
    putWord(block, 0, 18);
    // The device word is a plain 16, without a target in the upper half as the imager commands
    // have.
    putWord(block, 1, 16);
    putWord(block, 2, transport ? transport->nextSequenceNumber() : 0);
    putWord(block, 3, reg);
    putWord(block, 4, value);
    // Success here rests on SendCommand alone; the reply's contents are not examined.
    if (!transport || !transport->SendCommand(block, reply)) {
        throw std::runtime_error("SendCommand failed in HXDevice::WriteRegister");
    }
    return true;
}

bool HXDevice::ReadRegister(uint32_t reg, uint32_t& value) {
    uint8_t block[256] = {};
    uint8_t reply[256] = {};
    putWord(block, 0, 17);
    putWord(block, 1, 16);
    putWord(block, 2, transport ? transport->nextSequenceNumber() : 0);
    putWord(block, 3, reg);
    // A failed exchange is returned as false rather than thrown, unlike WriteRegister, so callers
    // must test the result. The reply starts zeroed, so without a transport value becomes 0.
    const bool ok = transport && transport->SendCommand(block, reply);
    value = getWord(reply, 4);
    return ok;
}
