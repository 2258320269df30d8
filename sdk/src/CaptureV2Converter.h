#pragma once
// Hands an older capture module ('ZLXC' up to version 1.3) out through the version-2 capture
// interface: forwards what the older module has, answers the rest, and wraps every device so that
// it gains the property reset and restore. Older capture objects lack the callback slots; devices of
// version 1.2 and below lack the automatic-mode query and the reset and restore slots, so those are
// never called on them.
//
// Threads: counts change atomically; recording is under the device's property mutex; forwarding
// adds no locking.

#include <atomic>
#include <cstdint>

#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTPropertyReset.h"

class CaptureV2Converter final : public KZTCapture, public KZTAddRef {
public:
    class DeviceImpl;

    // Takes over the caller's hold on `capture`; `version` is major x 10 + minor.
    CaptureV2Converter(KZTCapture* capture, int32_t version) : m_capture(capture), m_version(version) {}
    CaptureV2Converter(const CaptureV2Converter&) = delete;
    CaptureV2Converter& operator=(const CaptureV2Converter&) = delete;

    void* QueryInstance(uint32_t cuid) override;
    void Release() override;
    int32_t QueryDeviceCount() override { return m_capture->QueryDeviceCount(); }
    kztStatus QueryDeviceInfo(int32_t index, DeviceInfo* info) override { return m_capture->QueryDeviceInfo(index, info); }
    Device* CreateDevice(int32_t index) override;
    kztStatus SubscribeCaptureCallbacks(Handler* handler) override;
    kztStatus UnsubscribeCaptureCallbacks(Handler* handler) override;
    virtual ~CaptureV2Converter();
    int32_t AddRef() override { return m_refCount.fetch_add(1) + 1; }

    int32_t Version() const { return m_version; }

private:
    KZTCapture* const m_capture;
    const int32_t m_version;
    std::atomic<int32_t> m_refCount{1};
};

class CaptureV2Converter::DeviceImpl final : public PropertyResetImpl<KZTBaseImpl<KZTCapture::Device>>,
                                             public KZTAddRef {
public:
    // Takes over the caller's hold on `device`.
    DeviceImpl(KZTCapture::Device* device, int32_t version) : m_streams(device), m_properties(device), m_version(version) {}
    DeviceImpl(const DeviceImpl&) = delete;
    DeviceImpl& operator=(const DeviceImpl&) = delete;

    void* QueryInstance(uint32_t cuid) override;
    void Release() override;
    kztStatus QueryDeviceInfo(DeviceInfo* info) override { return m_streams->QueryDeviceInfo(info); }
    KZTProjection* CreateProjection() override { return m_streams->CreateProjection(); }
    int32_t QueryStreamProfileSetCount(StreamType streams) override { return m_streams->QueryStreamProfileSetCount(streams); }
    kztStatus QueryStreamProfileSet(StreamType streams, int32_t index, StreamProfileSet* set) override {
        return m_streams->QueryStreamProfileSet(streams, index, set);
    }
    int32_t IsStreamProfileSetValid(StreamProfileSet* set) override { return m_streams->IsStreamProfileSetValid(set); }
    kztStatus SetStreamProfileSet(StreamProfileSet* set) override { return m_streams->SetStreamProfileSet(set); }
    kztStatus ReadStreamsAsync(StreamType streams, Sample* sample, KZTSyncPoint** syncPoint) override {
        return m_streams->ReadStreamsAsync(streams, sample, syncPoint);
    }
    kztStatus QueryProperty(Property property, float* value) override { return m_properties->QueryProperty(property, value); }
    kztStatus SetPropertyAuto(Property property, int32_t automatic) override;
    kztStatus SetProperty(Property property, float value) override;
    kztStatus QueryPropertyInfo(Property property, PropertyInfo* info) override {
        return m_properties->QueryPropertyInfo(property, info);
    }
    kztStatus QueryPropertyAuto(Property property, int32_t* automatic) override;
    void ResetProperties(StreamType streams) override;
    void RestorePropertiesUponFocus() override;
    ~DeviceImpl() override;
    int32_t AddRef() override { return m_refCount.fetch_add(1) + 1; }

private:
    // The same older device, held once: one name for the stream operations, one for the properties.
    KZTCapture::Device* const m_streams;
    KZTCapture::Device* const m_properties;
    const int32_t m_version;
    std::atomic<int32_t> m_refCount{1};
};
