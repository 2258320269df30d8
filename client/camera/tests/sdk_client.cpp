// An SDK application process for the service tests: its own session loads the camera module and
// opens camera 0. It answers one line per command read from stdin and ends at end of input:
//   stream MASK   chooses the first profile set of the stream mask: "ok" or "error <status>"
//   release       releases the device (its streams end at the service): "ok"
#include <iostream>
#include <string>

#include "kzt/KZTCapture.h"
#include "kzt/KZTSession.h"

int main() {
    KZTSession* session = nullptr;
    if (KZTSession_Create(&session) != KZT_STATUS_NO_ERROR) return 2;
    void* made = nullptr;
    const kztStatus created = session->CreateImpl(nullptr, KZTFourCC("HX7C"), KZTCapture::CUID, &made);
    auto* capture = static_cast<KZTCapture*>(made);
    KZTCapture::Device* device = capture && created == 0 ? capture->CreateDevice(0) : nullptr;
    std::string command;
    while (std::cin >> command) {
        if (command == "stream") {
            unsigned mask = 0;
            std::cin >> mask;
            KZTCapture::Device::StreamProfileSet set{};
            kztStatus status =
                device ? device->QueryStreamProfileSet(static_cast<KZTCapture::StreamType>(mask), 0, &set)
                       : KZT_STATUS_DEVICE_LOST;
            if (status == 0) status = device->SetStreamProfileSet(&set);
            std::cout << (status == 0 ? std::string("ok") : "error " + std::to_string(status)) << std::endl;
        } else if (command == "release") {
            if (device) device->Release();
            device = nullptr;
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "error unknown" << std::endl;
        }
    }
    if (device) device->Release();
    if (capture) capture->Release();
    session->Release();
    return 0;
}
