#pragma once
// Records and enumerations the core, the COM objects and the camera adapter pass around, the video
// format table, and the small scope helpers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kiv/SdkTypes.h"
#include "service/ZtServiceMavo.h"

namespace kiv {

// 1: any client (a profile tagged 1 is offered to every client type); the client modules use 2, 3.
enum ClientType : int32_t {};
// Larger wins; 1 is an SDK application's default and the only one the client limit counts.
enum ClientPriorityType : int32_t {};
enum AdaptivenessType : int32_t { NOT_ADAPTIVE = 0, ADAPTIVE = 1 };

// One stream profile. The order differs from the COM record _ZtProfileInfo.
struct ProfileInfo {
    KZTImage::PixelFormat format;
    uint32_t streamType;  // exactly one KZTCapture::StreamType bit
    uint32_t width;
    uint32_t height;
    uint32_t fps;
    int32_t options;  // SDK stream option bits; 0x2 asks for a synced set
    ClientType clientType;
    bool operator==(const ProfileInfo&) const = default;
};
static_assert(sizeof(ProfileInfo) == 28);

// The profiles a client requests together; `streams` is the OR of their stream types.
struct ProfileSet {
    std::vector<ProfileInfo> profiles;
    bool sync = false;
    uint32_t streams = 0;

    static ProfileSet Of(std::vector<ProfileInfo> profiles, bool sync);
};

// A client's buffer and message handler; the core refers to it weakly. Calling an empty callback
// raises std::bad_function_call.
struct StreamClientHandler {
    StreamClientHandler(std::function<void(_Zt3dBufferFlag)> message,
                        std::function<void(IZt3dBuffer*, _ZtSampleMetaData*)> buffer)
        : onMessage(std::move(message)), onBuffer(std::move(buffer)) {}
    std::function<void(_Zt3dBufferFlag)> onMessage;
    std::function<void(IZt3dBuffer*, _ZtSampleMetaData*)> onBuffer;
};

// The client process a request comes from, as the COM transport recorded the call's peer (never
// anything the client sends); connection 0 is this process itself, which no client bound counts.
struct ClientProcess {
    uint32_t pid = 0;
    uint32_t uid = 0;
    uint64_t connection = 0;
};

// One client's stream request.
struct StreamStartParameters {
    ClientType clientType{};
    AdaptivenessType adaptiveness = NOT_ADAPTIVE;
    ClientPriorityType priority{};
    std::weak_ptr<StreamClientHandler> handler;
    uint64_t clientId = 0;  // service-wide: the COM objects scope a client's own id by its process
    ProfileSet profileSet;
    ClientProcess process;

    // From the arguments of IZt3dDevice::AddClient: any non-zero isAdaptive is adaptive, any
    // non-zero sync makes a synced set.
    static StreamStartParameters FromRequest(uint32_t clientType, int32_t isAdaptive, uint32_t priority,
                                             std::weak_ptr<StreamClientHandler> handler, uint64_t clientId,
                                             std::vector<ProfileInfo> profiles, int32_t sync);
};

// One image plane as the camera adapter describes it (its 40 bytes travel to clients unchanged).
struct ImageInfo {
    int64_t timeStamp;  // 100 ns units
    uint32_t streamType;
    KZTImage::PixelFormat format;
    KZTImage::PixelFormat format2;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    uint32_t offset;  // from the image's data pointer to this plane's first byte
    uint32_t reserved;
};
static_assert(sizeof(ImageInfo) == 40);

// The nine pairs from pixel format code to video format code, in their order. A constant without a
// destructor: work items of the system's thread pool may still look formats up while the process's
// statics are destroyed.
std::span<const std::pair<KZTImage::PixelFormat, _ZtVideoFormat>> VideoFormatPairs();
// The video format of a pixel format; std::out_of_range "ZtVideoFormat no found." for any other.
_ZtVideoFormat VideoFormatOf(KZTImage::PixelFormat format);

class ScopeGuardBase {
public:
    ScopeGuardBase() = default;
    ScopeGuardBase(const ScopeGuardBase&) = delete;
    ScopeGuardBase& operator=(const ScopeGuardBase&) = delete;
    virtual ~ScopeGuardBase() = default;
};

// Runs the action when the scope ends, unless dismissed.
template <class Action>
class ScopeGuard final : public ScopeGuardBase {
public:
    explicit ScopeGuard(Action action) : m_action(std::move(action)) {}
    ~ScopeGuard() override {
        if (m_active) m_action();
    }
    void Dismiss() { m_active = false; }

private:
    bool m_active = true;
    Action m_action;
};

// Deleter of a shared pointer to a COM interface.
struct Releaser {
    template <class Interface>
    void operator()(Interface* p) const {
        if (p) p->Release();
    }
};

}  // namespace kiv
