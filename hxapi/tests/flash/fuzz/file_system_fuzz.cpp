// libFuzzer entry for the flash file system over corrupted flash. A simulated camera's flash holds
// a routine store of 40 routines; the input patches its data area (four bytes a patch: a 24-bit
// offset into the area and the byte written there, without the NOR rule) and picks a routine to
// store. A read-only mount must leave the flash as it found it; a routine stored with success must
// read back as stored, also after a remount.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "SimChannel.h"
#include "flash/FlashLayout.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "platform/clock.h"
#include "simcam/Camera.h"

namespace {

constexpr uint32_t kArea = hxflash::kDirectoryAddress;
constexpr uint32_t kAreaBytes = hxflash::kFlashSize - kArea;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::vector<uint32_t> routine(int number, int words) {
    std::vector<uint32_t> r(static_cast<size_t>(words));
    for (int i = 0; i < words; ++i) r[size_t(i)] = uint32_t(number) << 24 | uint32_t(i);
    return r;
}

struct Rig {
    std::shared_ptr<simcam::Camera> camera;
    std::unique_ptr<flashtest::SimChannel> channel;
    std::unique_ptr<HXFlash> flash;
    std::vector<uint8_t> sound;  // the data area before any patch

    Rig() {
        simcam::CameraConfig config;
        config.clock = std::make_shared<platform::FakeClock>();
        config.blankFlash = true;
        camera = simcam::Camera::create(config);
        channel = std::make_unique<flashtest::SimChannel>(*camera);
        flash = std::make_unique<HXFlash>(*channel);
        HXFlashFileSystem fs(flash.get());
        if (!fs.mount(true)) fault("the blank flash does not mount");
        for (int n = 0; n < 40; ++n) {
            const auto words = routine(n, 20 + 7 * n);
            if (!fs.storeRoutine(n, words.data(), int(words.size()))) fault("the sound store cannot be made");
        }
        if (!fs.close()) fault("the sound store cannot be closed");
        sound = camera->readFlash(kArea, kAreaBytes);
    }
};

bool readsBack(HXFlashFileSystem& fs, int number, const std::vector<uint32_t>& words) {
    std::vector<uint32_t> buffer(1024);  // the 4096 bytes a caller gives
    const int n = fs.readRoutine(number, buffer.data());
    return n >= int(words.size()) && std::equal(words.begin(), words.end(), buffer.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Rig rig;
    if (size < 3) return 0;
    const int number = data[0];
    const int count = 1 + ((data[1] << 8 | data[2]) % hxflash::kMaxRoutineWords);
    data += 3;
    size -= 3;

    rig.camera->writeFlashRaw(kArea, rig.sound);
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t offset = (uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2]) % kAreaBytes;
        rig.camera->writeFlashRaw(kArea + offset, {data[i + 3]});
    }

    const std::vector<uint8_t> before = rig.camera->readFlash(kArea, kAreaBytes);
    {
        HXFlashFileSystem fs(rig.flash.get());
        if (fs.mount(false)) {
            std::vector<uint32_t> buffer(1024);
            fs.readRoutine(number, buffer.data());
            std::vector<uint8_t> record(hxflash::kRectificationRecordSize);
            fs.readLatestRecord(hxflash::kRectificationSlot, hxflash::kRectificationRecordSize, record.data(), 0,
                                hxflash::kRectificationRecordSize);
            fs.close();
        }
    }
    if (rig.camera->readFlash(kArea, kAreaBytes) != before) fault("a read-only mount wrote to the flash");

    const auto words = routine(0x80 | (number & 0x7F), count);
    bool stored = false;
    {
        HXFlashFileSystem fs(rig.flash.get());
        if (!fs.mount(true)) return 0;
        stored = fs.storeRoutine(number, words.data(), count);
        if (stored && !readsBack(fs, number, words)) fault("a stored routine does not read back");
        if (!fs.close()) return 0;
    }
    if (stored) {
        HXFlashFileSystem fs(rig.flash.get());
        if (!fs.mount(false) || !readsBack(fs, number, words)) fault("a stored routine is lost at the remount");
        fs.close();
    }
    return 0;
}
