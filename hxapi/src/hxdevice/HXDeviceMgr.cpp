#include "hxdevice/HXDeviceMgr.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "device/CaptureSources.h"
#include "device/HXUVC.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "hxdevice/HXDevice.h"
#include "hxdevice/HXTransportChannel.h"
#include "platform/clock.h"

namespace {

constexpr auto kPause = std::chrono::milliseconds(100);
constexpr uint32_t kStatusControl = 20;

}  // namespace

HXDeviceMgr& HXDeviceMgr::instance() {
    static const std::shared_ptr<HXDeviceMgr> manager = std::make_shared<HXDeviceMgr>();
    return *manager;
}

void HXDeviceMgr::enumerateCaptureSources() {
    // The transport's enumeration keeps only exactly named sources of this camera: a source that
    // merely shares the name prefix never becomes an entry and is never sent flash commands.
    std::vector<HXCameraEntry> found;
    ::enumerateCaptureSources(found);
    list.clear();
    list.reserve(found.size());
    for (const HXCameraEntry& e : found) list.push_back({e.index, e.kind, e.serial});
}

int HXDeviceMgr::getCameraCount() {
    if (list.empty()) enumerateCaptureSources();
    return static_cast<int>(list.size() / 3);
}

void HXDeviceMgr::prepare() {
    if (list.empty()) enumerateCaptureSources();
    if (!list.empty() && list.front().serialNumber == 0) readSerialNumbers();
}

int HXDeviceMgr::getSerialNumber(int index) {
    prepare();
    const auto u = static_cast<unsigned>(index);
    if (u > list.size()) throw std::logic_error("Invalid camera index");
    for (const Entry& e : list)
        if (e.cameraNumber == u) return static_cast<int>(e.serialNumber);
    return -1;
}

bool HXDeviceMgr::findStreams(int serialNumber, int& zIndex, int& lrIndex, int& thirdIndex) {
    prepare();
    zIndex = lrIndex = thirdIndex = -1;
    int* outputs[3] = {&zIndex, &lrIndex, &thirdIndex};
    for (size_t i = 0; i < list.size(); ++i) {
        const Entry& e = list[i];
        if (e.serialNumber != static_cast<uint32_t>(serialNumber) || e.streamKind > 2) continue;
        *outputs[e.streamKind] = static_cast<int>(i);
        if (zIndex != -1 && lrIndex != -1 && thirdIndex != -1) return true;
    }
    return false;
}

void HXDeviceMgr::rescan() {
    enumerateCaptureSources();
    readSerialNumbers();
}

void HXDeviceMgr::readSerialNumbers() {
    auto clock = platform::clock();
    for (int attempt = 0; !readSerialPass() && attempt < kSerialReadRetries; ++attempt)
        clock->sleepFor(kPause);
}

bool HXDeviceMgr::readSerialPass() {
    bool allDone = true;
    bool anyLR = false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].streamKind != 1) continue;
        anyLR = true;
        std::unique_ptr<HXUVC> transport(createHXTransport());
        if (!transport) return false;
        bool done = false;
        if (transport->openControls(static_cast<int>(i), -2)) {
            HXTransportChannel channel(transport.get());
            HXFlash flash(channel);
            HXFlashFileSystem fileSystem(&flash);
            uint32_t status = 0;
            uint32_t length = 4;
            const bool busy = transport->XURead(kStatusControl, &status, &length) && (status & 7u) != 0;
            uint32_t serial = 0;
            if (busy) {
                serial = 0xFFFFFFFFu;
                done = true;
            } else {
                fileSystem.mount(false);
                uint8_t slot[4096];
                std::memset(slot, 0, sizeof slot);
                flash.readPages(fileSystem.slotAddress(HXDevice::kCalibrationSlot), slot, 16);
                // A slot 0 whose write was cut short gives way to its recovery copy.
                if (!HXDevice::slotComplete(slot))
                    flash.readPages(fileSystem.slotAddress(HXDevice::kRecoverySlot), slot, 16);
                std::memcpy(&serial, slot + 2048, 4);
                done = serial != 0 && serial != 0xFFFFFFFFu;
            }
            for (Entry& e : list)
                if (e.cameraNumber == list[i].cameraNumber) e.serialNumber = serial;
            transport->closeAll();
        }
        if (!done) {
            allDone = false;
            break;
        }
    }
    return anyLR && allDone;
}
