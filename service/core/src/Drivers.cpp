/*
 * Gives every DriverM710 operation an empty body: the two device queries answer false for whatever
 * string they get, and starting, stopping, attaching, detaching, adding or removing does nothing
 * and keeps no state.
 */
#include "kiv/Drivers.h"

namespace kiv {

bool DriverM710::IsDriverDevice(std::u16string) { return false; }
void DriverM710::AttachDevice(std::shared_ptr<CaptureDevice>&, int, unsigned int) {}
void DriverM710::AttachDevice(std::shared_ptr<CaptureDevice>&, int) {}
void DriverM710::DetachDevice(unsigned int) {}
void DriverM710::DetachDevice() {}
bool DriverM710::IsDriverArrival(std::u16string) { return false; }
void DriverM710::Start() {}
void DriverM710::Stop() {}
void DriverM710::RemoveDriver(unsigned int) {}
void DriverM710::AddDriver(unsigned int, std::vector<ProfileInfo>,
                           std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>) {}

}  // namespace kiv
