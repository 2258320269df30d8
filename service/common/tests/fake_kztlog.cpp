// Stand-ins of the logging library with good and bad export tables. Each build picks one kind:
//   1 good table under the name, 2 good table under ordinal 1 only, 3 no valid tag anywhere,
//   4 creation function outside the library, 5 creation gives no object, 6 never configured.
// The logger records what the set-up asked of it in hxFakeState.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kztlog/KZTLoggingService.h"
#include "platform/strings.h"

#ifndef HX_FAKE_KIND
#error "HX_FAKE_KIND must be set"
#endif

struct FakeState {
    char configPath[512];
    int32_t watchDelay;
    int32_t configureCalls;
    char name[300];
    char lastMessage[1100];
    int32_t released;
};

extern "C" {
__attribute__((visibility("default"))) FakeState hxFakeState = {};
}

namespace {

class FakeLogger final : public KZTLoggingService {
public:
    void* QueryInstance(uint32_t iid) override { return iid == KZT_IID_LOGGING_SERVICE ? this : nullptr; }
    void Release() override {
        ++hxFakeState.released;
        delete this;
    }
    int32_t SetName(const WCHAR* name) override {
        std::snprintf(hxFakeState.name, sizeof hxFakeState.name, "%s", platform::toUtf8(name).c_str());
        return 0;
    }
    int32_t Configure(int32_t, const WCHAR* path, int32_t watchDelay) override {
        ++hxFakeState.configureCalls;
        const std::string file = platform::toUtf8(path);
        std::snprintf(hxFakeState.configPath, sizeof hxFakeState.configPath, "%s", file.c_str());
        hxFakeState.watchDelay = watchDelay;
        struct stat st {};
        configured_ = HX_FAKE_KIND != 6 && ::stat(file.c_str(), &st) == 0;
        return configured_ ? 0 : -3;
    }
    bool IsConfigured() override { return configured_; }
    int32_t SetLevel(int32_t) override { return 0; }
    bool IsLevelEnabled(int32_t) override { return true; }
    int32_t GetLevel() override { return 1234; }
    void Log(int32_t, const char* message, const char*, int32_t, const char*) override {
        std::snprintf(hxFakeState.lastMessage, sizeof hxFakeState.lastMessage, "%s", message);
    }
    void LogWide(int32_t, const WCHAR* message, const char*, int32_t, const char*) override {
        std::snprintf(hxFakeState.lastMessage, sizeof hxFakeState.lastMessage, "%s", platform::toUtf8(message).c_str());
    }
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}

private:
    bool configured_ = false;
};

int32_t create(KZTSession*, KZTSchedulerService*, void*, const KZTDLLExportEntry*, uint32_t, KZTBase** object) {
    *object = HX_FAKE_KIND == 5 ? nullptr : new FakeLogger;
    return 0;
}

constexpr uint32_t kNamedTag = (HX_FAKE_KIND == 2 || HX_FAKE_KIND == 3) ? 0x12345678 : KZT_EXPORT_TABLE_TAG;
constexpr uint32_t kOrdinalTag = HX_FAKE_KIND == 3 ? 0x02454C45 : KZT_EXPORT_TABLE_TAG;

KZTCreateFunction creator() {
    // A function of another library: the set-up must refuse to call it.
    if (HX_FAKE_KIND == 4) return reinterpret_cast<KZTCreateFunction>(&std::abort);
    return &create;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) KZTDLLExportEntry KZTDLLExportTable = {nullptr, creator(), kNamedTag, 0};
__attribute__((visibility("default"))) KZTDLLExportEntry KZTDLLExportTable_1 = {nullptr, creator(), kOrdinalTag, 0};
}
