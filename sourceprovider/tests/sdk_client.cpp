// A second SDK application for the wrapper's tests: opens its own session, takes the camera's
// first profile set of the given streams at the given client priority, says "streaming" and
// streams until its standard input closes.
//   sp_sdk_client PRIORITY STREAMS
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "kzt/KZTCameraExtensions.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTSession.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int priority = std::atoi(argv[1]);
    const int streams = std::atoi(argv[2]);
    KZTSession* session = nullptr;
    if (KZTSession_Create(&session) < 0) return 3;
    void* made = nullptr;
    if (session->CreateImpl(nullptr, KZTFourCC("HX7C"), KZTCapture::CUID, &made) < 0 || !made) return 4;
    auto* capture = static_cast<KZTCapture*>(made);
    KZTCapture::Device* device = capture->CreateDevice(0);
    if (!device) return 5;
    auto* clientPriority = static_cast<kiv::IClientPriority*>(device->QueryInstance(kiv::IClientPriority::CUID));
    if (!clientPriority || clientPriority->SetClientPriority(priority) < 0) return 6;
    KZTCapture::Device::StreamProfileSet set{};
    if (device->QueryStreamProfileSet(streams, 0, &set) < 0) return 7;
    if (device->SetStreamProfileSet(&set) < 0) return 8;
    std::printf("streaming\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    device->Release();
    capture->Release();
    session->Release();
    return 0;
}
