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
    std::lock_guard lock(mutex);
    enumerateLocked(false);
}

void HXDeviceMgr::enumerateLocked(bool awaitCamera, bool keepSerials) {
    // The transport's enumeration keeps only exactly named sources of this camera: a source that
    // merely shares the name prefix never becomes an entry and is never sent flash commands.
    std::vector<HXCameraEntry> found;
    ::enumerateCaptureSources(found, awaitCamera);
    std::vector<Entry> previous = std::move(list);
    std::vector<std::string> previousLinks = std::move(links);
    list.clear();
    links.clear();
    list.reserve(found.size());
    links.reserve(found.size());
    for (HXCameraEntry& e : found) {
        uint32_t serial = e.serial;
        // A camera still attached where it was keeps the serial number already read for it.
        for (size_t i = 0; keepSerials && i < previous.size(); ++i)
            if (previousLinks[i] == e.link && !e.link.empty() && previous[i].streamKind == e.kind)
                serial = previous[i].serialNumber;
        list.push_back({e.index, e.kind, serial});
        links.push_back(std::move(e.link));
    }
}

std::vector<HXDeviceMgr::Entry> HXDeviceMgr::entries() const {
    std::lock_guard lock(mutex);
    return list;
}

int HXDeviceMgr::getCameraCount() {
    std::lock_guard lock(mutex);
    if (list.empty()) enumerateLocked(false);
    return static_cast<int>(list.size() / 3);
}

void HXDeviceMgr::prepare(bool awaitCamera) {
    // Looking a camera up by position: one just arriving may not be listed yet.
    if (list.empty()) enumerateLocked(awaitCamera);
    if (!list.empty() && list.front().serialNumber == 0) readSerialNumbers();
}

int HXDeviceMgr::getSerialNumber(int index) {
    std::lock_guard lock(mutex);
    prepare(true);
    const auto u = static_cast<unsigned>(index);
    if (u > list.size()) throw std::logic_error("Invalid camera index");
    for (const Entry& e : list)
        if (e.cameraNumber == u) return static_cast<int>(e.serialNumber);
    return -1;
}

bool HXDeviceMgr::findStreams(int serialNumber, int& zIndex, int& lrIndex, int& thirdIndex) {
    std::lock_guard lock(mutex);
    return findStreamsLocked(serialNumber, zIndex, lrIndex, thirdIndex);
}

bool HXDeviceMgr::findStreamsLocked(int serialNumber, int& zIndex, int& lrIndex, int& thirdIndex) {
    // An open's lookup: the open itself tries again, with its own pauses, for a camera not there.
    prepare(false);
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

std::unique_ptr<HXDeviceMgr::Hold> HXDeviceMgr::holdStreams(int serialNumber, int& zIndex, int& lrIndex,
                                                            int& thirdIndex) {
    std::lock_guard lock(mutex);
    findStreamsLocked(serialNumber, zIndex, lrIndex, thirdIndex);
    // Without a link the camera cannot be told apart from the others at the next enumeration.
    if (lrIndex == -1 || links[size_t(lrIndex)].empty()) return nullptr;
    const std::string& link = links[size_t(lrIndex)];
    auto [it, added] = held.try_emplace(link, Held{static_cast<uint32_t>(serialNumber), 0});
    ++it->second.holds;
    return std::unique_ptr<Hold>(new Hold(shared_from_this(), link));
}

HXDeviceMgr::Hold::Hold(std::shared_ptr<HXDeviceMgr> owner, std::string source)
    : manager(std::move(owner)), link(std::move(source)) {}

HXDeviceMgr::Hold::~Hold() { manager->release(link); }

void HXDeviceMgr::release(const std::string& link) {
    std::lock_guard lock(mutex);
    const auto it = held.find(link);
    if (it != held.end() && --it->second.holds == 0) held.erase(it);
}

void HXDeviceMgr::rescan() {
    std::lock_guard lock(mutex);
    enumerateLocked(false);
    readSerialNumbers();
}

void HXDeviceMgr::readSerialNumbers() {
    auto clock = platform::clock();
    for (int attempt = 0; !readSerialPass() && attempt < kSerialReadRetries; ++attempt) {
        clock->sleepFor(kPause);
        // A camera that left meanwhile is no longer waited for.
        enumerateLocked(false, true);
    }
}

bool HXDeviceMgr::readSerialPass() {
    bool allDone = true;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].streamKind != 1) continue;
        // A camera this process holds keeps the serial number it was opened with.
        if (const auto it = held.find(links[i]); it != held.end()) {
            for (Entry& e : list)
                if (e.cameraNumber == list[i].cameraNumber) e.serialNumber = it->second.serialNumber;
            continue;
        }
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
                // A slot 0 whose module information fails its checks gives way to its recovery copy.
                bool decodes = HXDevice::infoDecodes(slot);
                if (!decodes) {
                    flash.readPages(fileSystem.slotAddress(HXDevice::kRecoverySlot), slot, 16);
                    decodes = HXDevice::infoDecodes(slot);
                }
                std::memcpy(&serial, slot + 2048, 4);
                // A serial number counts only from a copy that passes its checks.
                if (!decodes && serial != 0) serial = 0xFFFFFFFFu;
                done = serial != 0 && serial != 0xFFFFFFFFu;
            }
            for (Entry& e : list)
                if (e.cameraNumber == list[i].cameraNumber) e.serialNumber = serial;
            transport->closeAll();
        }
        // A camera whose serial number does not read yet leaves the later ones to be read all the same.
        if (!done) allDone = false;
    }
    // Without a left/right source there is nothing to read, and no retry can add one.
    return allDone;
}
