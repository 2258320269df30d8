#pragma once
// The property reset of a capture device: a base that remembers every property value and automatic
// mode set through the device, replays them when the application gets the camera back, and resets
// the camera's properties to their defaults by model and stream. The device's own operations are
// always called through its virtual slots, so a device that records its successful sets records the
// values a reset or a restore writes too.
//
// Threads: recording and the copy a restore takes run under the base's mutex; the replay runs on
// the copy with the mutex released, because each replayed set of a recording device records again.

#include <cstdint>
#include <map>
#include <mutex>

#include "kzt/KZTCapture.h"

// The constant name of a property id for log lines, "Unknown device property" for ids outside its
// table.
const char* DevicePropertyName(int32_t property);

namespace kzt {

// The recorded values and automatic modes of one device.
class PropertyRecord {
public:
    void RecordValue(KZTCapture::Device::Property property, float value);
    void RecordAuto(KZTCapture::Device::Property property, int32_t mode);
    // Copies of both maps, taken together.
    void Snapshot(std::map<int32_t, float>& values, std::map<int32_t, int32_t>& modes) const;

private:
    mutable std::mutex m_mutex;
    std::map<int32_t, float> m_values;   // GUARDED_BY(m_mutex), by property id
    std::map<int32_t, int32_t> m_modes;  // GUARDED_BY(m_mutex), by property id
};

void ResetPropertiesToDefaults(KZTCapture::Device& device, const KZTCapture::Device::Property* list, int32_t count);
void ResetProperties(KZTCapture::Device& device, KZTCapture::StreamType streams);
void RestoreProperties(KZTCapture::Device& device, const PropertyRecord& record);

}  // namespace kzt

// `Base` is the device's composition over KZTCapture::Device; the derived device supplies the
// operations of the device and this base the reset and the restore.
template <class Base>
class PropertyResetImpl : public Base {
public:
    void RecordPropertyValue(KZTCapture::Device::Property property, float value) {
        m_record.RecordValue(property, value);
    }
    void RecordPropertyAuto(KZTCapture::Device::Property property, int32_t mode) { m_record.RecordAuto(property, mode); }
    void ResetPropertiesToDefaults(const KZTCapture::Device::Property* list, int32_t count) {
        kzt::ResetPropertiesToDefaults(*this, list, count);
    }
    void ResetProperties(KZTCapture::StreamType streams) override { kzt::ResetProperties(*this, streams); }
    void RestorePropertiesUponFocus() override { kzt::RestoreProperties(*this, m_record); }

private:
    kzt::PropertyRecord m_record;
};
