/*
 * Prepares records received from the service: texts get a terminator in their last element, and
 * the streaming record is copied field by field into the core's own type.
 */
#include "DeviceRecords.h"

#include <algorithm>
#include <cstddef>

namespace kiv::com {

namespace {

template <size_t N>
void Terminate(char16_t (&text)[N]) {
    text[N - 1] = u'\0';
}

}  // namespace

void TerminateTexts(_DeviceBaseInfo& info) {
    Terminate(info.name);
    Terminate(info.serial);
    Terminate(info.did);
}

ClientsNotification::DeviceStreamingInfo FromZtDeviceStreamingInfo(const _ZtDeviceStreamingInfo& info) {
    ClientsNotification::DeviceStreamingInfo result{};
    result.deviceModel = info.kztDeviceModel;
    // A count of 7 becomes 4 and -1 becomes 0; all four entries are copied whatever the count.
    result.numOfStreams = std::clamp<int32_t>(info.numOfStreams, 0, 4);
    for (int i = 0; i < 4; ++i) {
        result.streams[i].streamType = static_cast<uint32_t>(info.streams[i].kztStreamType);
        result.streams[i].numOfClients = info.streams[i].numOfClients;
        result.streams[i].numSDKClient = info.streams[i].numSDKClient;
    }
    return result;
}

}  // namespace kiv::com
