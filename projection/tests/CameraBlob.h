// A simulated camera opened by the camera adapter's wrapper, and the projection blob it builds
// with depth in its first rectified mode and 1920 x 1080 colour (rectified or raw).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace projtest {

class SimulatedCameraBlob {
public:
    SimulatedCameraBlob();
    ~SimulatedCameraBlob();
    bool Opened() const { return m_opened; }
    std::vector<uint8_t> Blob(bool colourRectified);

private:
    struct State;
    std::unique_ptr<State> m_state;
    bool m_opened = false;
};

}  // namespace projtest
