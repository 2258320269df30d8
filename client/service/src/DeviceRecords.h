#pragma once
// What the platform and device clients and the callbacks do alike to the records the service sends.

#include "kiv/CaptureDeviceBase.h"
#include "service/ZtServiceMavo.h"

namespace kiv::com {

// Cuts each text of the record at its field's size, so that a reader never runs past it.
void TerminateTexts(_DeviceBaseInfo& info);

// The service's 56-byte record in front of the core's 104-byte one; entries five to eight are zero.
// A stream count outside 0..4 is cut to what the four entries can back.
ClientsNotification::DeviceStreamingInfo FromZtDeviceStreamingInfo(const _ZtDeviceStreamingInfo& info);

}  // namespace kiv::com
