// An SDK application process for the service tests: its own session loads the camera module and
// opens camera 0. It answers one line per command read from stdin and ends at end of input:
//   stream MASK   chooses the first profile set of the stream mask: "ok" or "error <status>"
//   release       releases the device (its streams end at the service): "ok"
//   session       the session object's address: "0x…"
//   power STATE   asks the session's power-state service for STATE of the depth stream (joining it
//                 first): "ok" or "error <status>"
//   query         the depth stream's state as the service reports it: "state N" or "error <status>"
// With --fixed-layout it runs without address-space randomisation, so that two such processes
// place their sessions at the same address.
#include <sys/personality.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "kzt/KZTCapture.h"
#include "kzt/KZTPowerState.h"
#include "kzt/KZTSession.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--fixed-layout") == 0) {
        const int current = ::personality(0xffffffff);
        if (current < 0) return 3;
        if ((current & ADDR_NO_RANDOMIZE) == 0) {
            if (::personality(static_cast<unsigned long>(current) | ADDR_NO_RANDOMIZE) < 0) return 3;
            ::execv("/proc/self/exe", argv);
            return 3;
        }
    }
    KZTSession* session = nullptr;
    if (KZTSession_Create(&session) != KZT_STATUS_NO_ERROR) return 2;
    void* made = nullptr;
    const kztStatus created = session->CreateImpl(nullptr, KZTFourCC("HX7C"), KZTCapture::CUID, &made);
    auto* capture = static_cast<KZTCapture*>(made);
    KZTCapture::Device* device = capture && created == 0 ? capture->CreateDevice(0) : nullptr;
    KZTPowerStateServiceClient* power = nullptr;
    int32_t powerClient = 0;
    auto answer = [](kztStatus status) {
        std::cout << (status == 0 ? std::string("ok") : "error " + std::to_string(status)) << std::endl;
    };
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
            answer(status);
        } else if (command == "release") {
            if (device) device->Release();
            device = nullptr;
            std::cout << "ok" << std::endl;
        } else if (command == "session") {
            char text[32];
            std::snprintf(text, sizeof text, "%p", static_cast<void*>(session));
            std::cout << text << std::endl;
        } else if (command == "power") {
            int state = 0;
            std::cin >> state;
            kztStatus status = KZT_STATUS_NO_ERROR;
            if (!power) {
                const KZTSession::ImplDesc any{};
                void* face = nullptr;
                status = session->CreateImpl(&any, 0, KZTPowerStateServiceClient::CUID, &face);
                if (status == 0) {
                    power = static_cast<KZTPowerStateServiceClient*>(face);
                    powerClient = power->RegisterClient(KZTFourCC("HX7C"), KZTCapture::STREAM_TYPE_DEPTH, 1);
                    status = power->AddClient(powerClient);
                }
            }
            if (status == 0) status = power->SetClientState(powerClient, state);
            answer(status);
        } else if (command == "query") {
            KZTPowerState::State state = -1;
            const kztStatus status = power ? power->QueryStreamState(powerClient, &state) : KZT_STATUS_HANDLE_INVALID;
            if (status == 0)
                std::cout << "state " << state << std::endl;
            else
                answer(status);
        } else {
            std::cout << "error unknown" << std::endl;
        }
    }
    if (power) {
        power->RemoveClient(powerClient);
        power->Release();
    }
    if (device) device->Release();
    if (capture) capture->Release();
    session->Release();
    return 0;
}
