/*
 * Serves one camera's identity and temperatures from what the list handed over at creation. The
 * identity comes from a raw byte record, read at fixed offsets into the caller's structure,
 * without a call to the module. Temperatures are asked from the module's control each time, first
 * for the size and then for the data. Both methods check their pointers first and do the rest
 * inside SafeExecuteEx, so failures below may be thrown.
 */
#include "TQDevice.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "StatusFailure.h"
#include "kzt/KZTAdvancedCameraControl.h"
#include "service/com/UnknownBase.h"

namespace tqkiv {

namespace {

// Up to the first zero unit, never more than the destination's length minus one, terminated.
template <size_t N>
void CopyText(uint16_t (&to)[N], const unsigned char* from, size_t units) {
    size_t length = 0;
    // One unit is held back for the terminator: 32 source units into a 32-unit array copy at most
    // 31.
    const size_t most = units < N - 1 ? units : N - 1;
    for (; length < most; ++length) {
        uint16_t unit = 0;
        std::memcpy(&unit, from + 2 * length, 2);
        if (unit == 0) break;
        to[length] = unit;
    }
    to[length] = 0;
}

// Copies the bytes because the record is a plain byte array, with no promise of int32_t alignment.
int32_t Word(const unsigned char* record, size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Only codes the interface names pass through; others become generic, so callers see no undeclared
// enum value.
DeviceModel ModelOf(int32_t code) {
    switch (code) {
        case DEVICE_MODEL_M530:
        case DEVICE_MODEL_M710:
        case DEVICE_MODEL_MX820:
            return static_cast<DeviceModel>(code);
        default:
            return DEVICE_MODEL_GENERIC;
    }
}

constexpr int32_t kRecordBytes = static_cast<int32_t>(sizeof(TemperatureRecord));

}  // namespace

HRESULT TQDeviceObject::GetDeviceInfo(_DeviceInfo* deviceInfo) {
    if (!deviceInfo) return E_POINTER;
    return kiv::com::SafeExecuteEx([&]() -> HRESULT {
        const unsigned char* record = m_device.record.data();
        // The texts lie back to back: 224 units end at byte 448, 32 more at 512, 256 more at 1024,
        // where the firmware words start.
        CopyText(deviceInfo->name, record + 0, 224);
        CopyText(deviceInfo->serial, record + 448, 32);
        CopyText(deviceInfo->did, record + 512, 256);
        for (size_t i = 0; i < 4; ++i) deviceInfo->firmware[i] = Word(record, 1024 + 4 * i);
        deviceInfo->deviceModel = ModelOf(Word(record, 1048));
        deviceInfo->orientation = Word(record, 1052);
        deviceInfo->streamTypes = Word(record, 1056);
        return S_OK;
    });
}

HRESULT TQDeviceObject::QueryTemperatures(LONG* count, TemperatureRecord** records) {
    if (!count || !records) return E_POINTER;
    return kiv::com::SafeExecuteEx([&]() -> HRESULT {
        *count = 0;
        int32_t size = 0;
        // With no buffer, KZT_STATUS_ALLOC_FAILED is the expected answer and brings the size.
        kztStatus status = m_device.control->QueryTemperature(nullptr, &size);
        if (status < 0 && status != KZT_STATUS_ALLOC_FAILED) ThrowTemperatureFailure(status);
        std::vector<TemperatureRecord> buffer;
        int32_t entries = 0;
        if (status == KZT_STATUS_ALLOC_FAILED) {
            // The module answers the size in bytes: so many whole records.
            const int64_t wanted = size > 0 ? (int64_t{size} + kRecordBytes - 1) / kRecordBytes : 0;
            // The rounding up is done in 64 bits: a size of INT32_MAX gives 178956971 records, or
            // 2147483652 bytes, which no int32_t size can hold.
            if (wanted * kRecordBytes > INT32_MAX) return E_OUTOFMEMORY;
            entries = static_cast<int32_t>(wanted);
            buffer.assign(static_cast<size_t>(entries), TemperatureRecord{});
            size = entries * kRecordBytes;
            status = m_device.control->QueryTemperature(buffer.data(), &size);
            if (status < 0) ThrowTemperatureFailure(status);
            // The second answer may be smaller or larger than the first; only whole records that
            // fit the buffer count, so 20 bytes give 1.
            const int32_t filled = size / kRecordBytes;
            entries = filled < entries ? filled : entries;
        } else if (size > 0) {
            // A size with a success and no buffer: nothing to copy from.
            throw std::out_of_range("QueryTemperature reported records without a buffer");
        }
        auto* out = static_cast<TemperatureRecord*>(
            CoTaskMemAlloc(static_cast<SIZE_T>(entries) * sizeof(TemperatureRecord)));
        // Null is a failure only if something was to be stored; zero records still succeed.
        if (!out && entries > 0) return E_OUTOFMEMORY;
        if (entries > 0)
            std::memcpy(out, buffer.data(), static_cast<size_t>(entries) * sizeof(TemperatureRecord));
        *records = out;
        *count = entries;
        return S_OK;
    });
}

}  // namespace tqkiv
