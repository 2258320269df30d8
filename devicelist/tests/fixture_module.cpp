// A camera module with a scripted advanced camera control factory, one kind per build:
// 1 three cameras (records "Fixture N", model 0x20001F for camera 1; temperatures 30 + N, the size
//   answered in bytes), 2 a negative count, 3 no factory, 4 no export at all, 5 two cameras whose
//   control (camera 1) and record (camera 0) fail, 6 one camera whose control answers -101.
#include <atomic>
#include <cstring>

#include "kzt/KZTAdvancedCameraControl.h"

namespace {

std::atomic<int> g_live{0};

class Control final : public KZTAdvancedCameraControl {
  public:
    explicit Control(int index) : m_index(index) { ++g_live; }
    ~Control() { --g_live; }
    void* QueryInstance(uint32_t cuid) override { return cuid == 0 || cuid == CUID ? this : nullptr; }
    void Release() override { delete this; }
    kztStatus QueryTemperature(void* buffer, int32_t* size) override {
        if (HX_FIXTURE_KIND == 6) return KZT_STATUS_HANDLE_INVALID;
        if (!size) return KZT_STATUS_HANDLE_INVALID;
        if (*size < 12) {
            *size = 12;
            return KZT_STATUS_ALLOC_FAILED;
        }
        if (!buffer) return KZT_STATUS_HANDLE_INVALID;
        const KZTTemperatureRecord record{0x20000F, 0, 30.0f + static_cast<float>(m_index)};
        std::memcpy(buffer, &record, sizeof record);
        return KZT_STATUS_NO_ERROR;
    }

  private:
    int m_index;
};

class Factory final : public KZTAdvancedCameraControlFactory {
  public:
    void* QueryInstance(uint32_t cuid) override { return cuid == 0 || cuid == CUID ? this : nullptr; }
    void Release() override { delete this; }
    int32_t QueryDeviceCount() override {
        switch (HX_FIXTURE_KIND) {
            case 1:
                return 3;
            case 2:
                return -5;
            case 5:
                return 2;
            default:
                return 1;
        }
    }
    kztStatus QueryDeviceInfo(int32_t index, KZTCapture::DeviceInfo* info) override {
        if (HX_FIXTURE_KIND == 5 && index == 0) return KZT_STATUS_DEVICE_FAILED;
        std::memset(info, 0, sizeof *info);
        const char16_t name[] = u"Fixture ";
        std::memcpy(info->name, name, sizeof name);
        info->name[8] = static_cast<char16_t>(u'0' + index);
        for (int i = 0; i < 31; ++i) info->serial[i] = u'7';  // the whole width, unterminated at 31
        info->serial[31] = 0;
        for (int i = 0; i < 4; ++i) info->firmware[i] = index * 10 + i;
        info->deviceModel = static_cast<KZTCapture::DeviceModel>(index == 1 ? 0x20001F : 0x20000F);
        info->orientation = 2;
        info->streamTypes = static_cast<KZTCapture::StreamType>(7);
        return KZT_STATUS_NO_ERROR;
    }
    KZTAdvancedCameraControl* CreateAdvancedCameraControl(int32_t index) override {
        if (HX_FIXTURE_KIND == 5 && index == 1) return nullptr;
        return new Control(index);
    }
};

}  // namespace

extern "C" KZT_EXPORT int FixtureLiveControls() { return g_live.load(); }

#if HX_FIXTURE_KIND != 4
extern "C" KZT_EXPORT KZTAdvancedCameraControlFactory* GetKZTAdvancedCameraControlFactory() {
    if (HX_FIXTURE_KIND == 3) return nullptr;
    return new Factory();
}
#endif
