#pragma once
// What the service itself answers, asked through a service client of the test's own: the
// records the module's answers are compared with.

#include <cstdint>
#include <vector>

#include "ServiceSide.h"
#include "service/ZtServiceMavo.h"

namespace camtest {

_DeviceBaseInfo ServiceDeviceRecord(int index, int32_t clientType);
// The camera adapter's table over the profiles the service offers this client type, grouped by
// stream bit in the service's order.
kiv::camera::ProfileTable AdapterTable(int32_t clientType);
// Waits until the service reports `count` clients streaming `streamType` from camera 0 (none while
// the camera is closed); false when it does not within 30 s.
bool WaitStreamingClients(uint32_t streamType, int count);
// The service's projection record of camera 0.
std::vector<unsigned char> ServiceProjectionBlob();

}  // namespace camtest
