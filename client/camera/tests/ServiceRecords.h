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
// The number of the service's clients streaming `streamType` from camera 0 (0 while the camera is
// closed and lists no streams).
int StreamingClients(uint32_t streamType);

}  // namespace camtest
