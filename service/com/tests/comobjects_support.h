/*
 * Lets a test drive a device object without a camera and then check what reached the capture
 * device. The overrides that record go through Call, which appends a text line under the mutex and
 * then runs the fail hook, so a throwing hook leaves the line behind but stops the operation
 * before it stores or answers. Tests fill the public fields first and read the lines afterwards.
 * The builders nest ownership: byte arrays go into elements, elements into a set, and whoever
 * receives the outer VARIANT must clear it.
 */
#pragma once
// A capture device that writes down every call, answers from its fields and throws what a test sets;
// and the profile set VARIANTs a client module sends.

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kiv/CaptureDeviceBase.h"
#include "kiv/Exceptions.h"
#include "platform/oleauto.h"

namespace comtest {

// The mutex guards only the list of lines. The answer fields are plain, so set them while no other
// thread is calling the device.
class FakeDevice final : public kiv::CaptureDeviceBase {
  public:
    // Called by every operation after it was written down; may throw.
    std::function<void(const std::string& call)> fail;
    std::vector<kiv::ProfileInfo> profiles;
    KZTCapture::Device::PropertyInfo info{};
    std::pair<bool, float> autoAnswer{true, 0.f};
    float value = 0;
    // SetPowerState overwrites this, so a later query answers the last state that was accepted.
    KZTPowerState::State power = 0;
    bool setValid = true;
    // Stored even when setValid is false, but not when fail throws.
    kiv::ProfileSet lastSet;
    std::vector<unsigned char> projection;
    kiv::ClientsNotification::DeviceStreamingInfo streaming{};

    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    int Count(const std::string& name) {
        std::lock_guard lock(m_mutex);
        int n = 0;
        // A prefix match: "SetPowerState" counts "SetPowerState 9 2 1", but "QueryProperty" also
        // counts "QueryPropertyInfo 3".
        for (const std::string& c : m_calls) n += c.rfind(name, 0) == 0;
        return n;
    }

    std::u16string Name(kiv::ClientType) const override { return u"fake"; }
    std::vector<kiv::ProfileInfo> Profiles(bool adaptive, kiv::ClientPriorityType priority,
                                           kiv::ClientType clientType) override {
        Call("Profiles " + std::to_string(adaptive) + " " + std::to_string(priority) + " " +
             std::to_string(clientType));
        return profiles;
    }
    // Answers null without leaving a line or reaching fail.
    std::shared_ptr<kiv::ActiveStreamClientBase> AddClient(const kiv::StreamStartParameters&) override {
        return nullptr;
    }
    bool IsStreamProfileSetValid(const kiv::ProfileSet& set) override {
        Call("IsStreamProfileSetValid");
        lastSet = set;
        return setValid;
    }
    std::shared_ptr<IClientStreamingUpdatesSubscription> SubscribeClientStreamingUpdate(
        std::function<void(kiv::ClientsNotification::DeviceStreamingInfo)>) override {
        return nullptr;
    }
    kiv::ClientsNotification::DeviceStreamingInfo QueryDeviceStreamingInfo() override {
        Call("QueryDeviceStreamingInfo");
        return streaming;
    }
    _DeviceBaseInfo GetDeviceInfo(kiv::ClientType) const override { return {}; }
    void SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state) override {
        Call("SetPowerState " + std::to_string(clientId) + " " + std::to_string(type) + " " +
             std::to_string(state));
        power = state;
    }
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType type) override {
        Call("QueryPowerState " + std::to_string(type));
        return power;
    }
    kztStatus AttachClient() override {
        Call("AttachClient");
        return 0;
    }
    kztStatus DetachClient() override {
        Call("DetachClient");
        return 0;
    }
    KZTCapture::DeviceModel DeviceModel(kiv::ClientType) const override { return {}; }
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(uint32_t property) override {
        Call("QueryPropertyInfo " + std::to_string(property));
        return info;
    }
    float QueryProperty(uint32_t property) override {
        Call("QueryProperty " + std::to_string(property));
        return value;
    }
    std::pair<bool, float> QueryPropertyAuto(uint32_t property) override {
        Call("QueryPropertyAuto " + std::to_string(property));
        return autoAnswer;
    }
    void SetPropertyAuto(uint32_t property, int isAuto, float v) override {
        // std::to_string writes a float with six decimals, so 3 is recorded as "3.000000".
        Call("SetPropertyAuto " + std::to_string(property) + " " + std::to_string(isAuto) + " " +
             std::to_string(v));
    }
    void SetProperty(uint32_t property, float v) override {
        Call("SetProperty " + std::to_string(property) + " " + std::to_string(v));
    }
    size_t GetSerializedProjectionSize() override { return 0; }
    std::vector<unsigned char> GetSerializedProjectionData() override {
        Call("GetSerializedProjectionData");
        return projection;
    }
    std::vector<unsigned char> GetPlatformCameraSerializedProjectionData(int width, int height,
                                                                         bool rectified) override {
        Call("GetPlatformCameraSerializedProjectionData " + std::to_string(width) + " " + std::to_string(height) +
             " " + std::to_string(rectified));
        return projection;
    }

  private:
    // The inner scope gives the mutex back before fail runs. A hook may therefore call Calls or
    // Count, which would otherwise lock the same non-recursive mutex twice.
    void Call(const std::string& call) {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(call);
        }
        if (fail) fail(call);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// A byte array VARIANT (VT_ARRAY|VT_UI1) of `size` bytes from `data`, lower bound `lbound`.
inline VARIANT BytesVariant(const void* data, ULONG size, LONG lbound = 0) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, lbound, size);
    // With no bytes, data may be null, which memcpy does not accept even for a size of zero.
    if (size) std::memcpy(v.parray->pvData, data, size);
    return v;
}

// A profile set VARIANT of the given elements (taken over), lower bound `lbound`.
inline VARIANT SetVariant(std::vector<VARIANT> elements, LONG lbound = 0, VARTYPE arrayType = VT_VARIANT) {
    VARIANT v;
    VariantInit(&v);
    // The tag says array of VARIANT whatever arrayType is, so VT_UI1 gives a VARIANT whose tag and
    // array disagree.
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreateVector(arrayType, lbound, static_cast<ULONG>(elements.size()));
    if (arrayType == VT_VARIANT) {
        // The bitwise copy hands each element's array to the outer one. Clearing the elements here
        // as well would free those arrays twice.
        for (size_t i = 0; i < elements.size(); ++i)
            static_cast<VARIANT*>(v.parray->pvData)[i] = elements[i];  // moved in, not copied
    } else {
        // The elements have no place in such an array, so they are freed here instead of leaking.
        for (VARIANT& e : elements) VariantClear(&e);
    }
    return v;
}

inline VARIANT ProfilesVariant(const std::vector<_ZtProfileInfo>& records) {
    std::vector<VARIANT> elements;
    for (const _ZtProfileInfo& r : records) elements.push_back(BytesVariant(&r, sizeof r));
    return SetVariant(std::move(elements));
}

// Clears a VARIANT when the scope ends.
struct VariantGuard {
    // Owned by the guard: copying a guard would clear the same array twice.
    VARIANT v;
    ~VariantGuard() { VariantClear(&v); }
};

}  // namespace comtest
