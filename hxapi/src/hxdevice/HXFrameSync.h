#pragma once
// Turns the three frame rings of a capture (depth, left/right, Third) into one frame group per
// grab: depth and left/right paired by frame number, the Third frame taken at the right phase of
// the rate ratio and caught up when it lags. Every wait is one bounded take, and every loop of
// takes has a bound, so a grab always ends.
//
// Threads: the device's caller thread only; no lock of its own (the rings lock themselves).

#include <cstdint>

class HXUVC;

class HXFrameSync {
  public:
    struct Frame {
        uint32_t number = 0;
        double systemTime = 0.0;
        double counterTime = 0.0;
        uint8_t* data = nullptr;
    };

    // Most extra takes of one alignment or catch-up loop.
    static constexpr int kMaxExtraTakes = 6;
    static constexpr int kMaxPairingPasses = 4;
    // Shortest wait of one take: a take of 0 ms in a loop would spin on the processor.
    static constexpr uint32_t kMinPollMs = 10;

    explicit HXFrameSync(HXUVC* transport) : transport(transport) {}

    void configure(int streamBits, bool thirdIsYUY2, int lrTrailerOffset, int zTrailerOffset,
                   int thirdTrailerOffset, int lrzFps, int thirdFps, bool buffered, int zTimeOffset);

    // Outputs of disabled streams are left as they are. Throws std::runtime_error.
    void grabGroup(uint8_t*& zData, uint8_t*& lrData, uint8_t*& thirdData, uint32_t& lrzNumber,
                   uint32_t& thirdNumber, double& lrzTime, double& lrzSecondTime, double& thirdTime);

    bool isBuffered() const { return buffered; }
    uint32_t getRatio() const { return ratio; }
    uint32_t getPhase() const { return phase; }
    int waitTime(int stream) const { return waitTimes[stream]; }
    uint32_t getBudget() const { return budget; }

  private:
    bool take(int stream, Frame& record, uint32_t timeoutMs);
    bool take(int stream) { return take(stream, frames[stream], static_cast<uint32_t>(waitTimes[stream])); }
    void takeOrThrow(int stream, const char* text);
    bool pair(uint32_t& number);
    void pairOrThrow(uint32_t& number);
    // Takes Third frames while `lagging` holds, at most kMaxExtraTakes.
    template <typename Lagging>
    void catchUpThird(Lagging&& lagging);
    void alignAndTakeThird(int stream);
    void synchroniseBuffered();
    void grabUnbuffered();

    bool buffered = true;
    int streamBits = 0;
    uint32_t ratio = 0;
    uint32_t phase = 0;
    int waitTimes[3] = {0, 0, 0};
    Frame frames[3];
    uint32_t budget = 0;
    HXUVC* transport;
    bool first = true;
    uint32_t lastLRZNumber = 0;
    uint32_t lastThirdNumber = 0;
};
