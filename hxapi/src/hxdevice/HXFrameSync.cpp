/*
 * Assembles one group of depth, left/right and Third frames per grabGroup call from what the
 * transport hands out. configure must run first, since it sets the waits, rate ratio and phase the
 * grabs rely on. Buffered grabs pair depth with left/right by number and fetch Third in phase;
 * unbuffered grabs accept what arrives within a shared time budget. Both store through take into
 * frames, whose Third entry persists between grabs, so one Third frame can serve several groups.
 */
#include "hxdevice/HXFrameSync.h"

#include <stdexcept>

#include "core/HXError.h"
#include "device/HXUVC.h"

namespace {
// These index frames and waitTimes and name the stream to the transport; the matching kBit value
// is 1 shifted left by the index.
constexpr int kZ = 0;
constexpr int kLR = 1;
constexpr int kThird = 2;
constexpr int kBitZ = 1;
constexpr int kBitLR = 2;
constexpr int kBitThird = 4;
}  // namespace

void HXFrameSync::configure(int bits, bool thirdIsYUY2, int lrTrailerOffset, int zTrailerOffset,
                            int thirdTrailerOffset, int lrzFps, int thirdFps, bool bufferedMode,
                            int zTimeOffset) {
    streamBits = bits;
    buffered = bufferedMode;
    for (Frame& f : frames) f = Frame{};
    if (buffered) {
        if (lrzFps > 0) {
            waitTimes[kZ] = waitTimes[kLR] = static_cast<int>(150000.0 / lrzFps);
            ratio = 0;
            if (thirdFps > 0) {
                waitTimes[kThird] = static_cast<int>(150000.0 / thirdFps);
                // Whole division: 60 over 30 fps gives ratio 2 and phase 1, so odd-numbered groups
                // bring a Third frame. A Third stream faster than the others gives ratio 0 and a
                // wrapped phase, which is why users of phase rule out ratio 0 before the modulo.
                ratio = static_cast<uint32_t>(lrzFps / thirdFps);
                phase = ratio - 1;
            }
        }
    } else {
        if (lrzFps <= 0 && thirdFps <= 0) throw std::runtime_error("Bad FPS specified");
        budget = 0;
        if ((bits & kBitLR) && lrzFps > 0) {
            // Ten frame periods per take, 166 ms at 60 fps; budget collects the milliseconds of
            // failed waits that one grab may spend.
            waitTimes[kLR] = static_cast<int>(10000.0 / lrzFps);
            budget += 2000;
        }
        if ((bits & kBitZ) && lrzFps > 0) {
            waitTimes[kZ] = static_cast<int>(10000.0 / lrzFps);
            budget += 2000;
        }
        if ((bits & kBitThird) && thirdFps > 0) {
            const bool withOthers = (bits & (kBitZ | kBitLR)) && lrzFps > 0;
            // Beside other streams Third is only polled; alone it waits two periods, 66 ms at 30
            // fps.
            waitTimes[kThird] = withOthers ? 0 : static_cast<int>(2000.0 / thirdFps);
            budget += 3000;
        }
    }
    first = true;
    const int step = (lrzFps > 0 && thirdFps > 0) ? lrzFps / thirdFps : 1;
    if (transport) {
        transport->setFrameInfo(lrTrailerOffset, zTrailerOffset, thirdTrailerOffset, thirdIsYUY2,
                                bits == kBitThird, step, zTimeOffset);
    }
}

bool HXFrameSync::take(int stream, Frame& record, uint32_t timeoutMs) {
    uint8_t* data = nullptr;
    // Number and times start from the record and are stored back only on success, so a failed take
    // changes nothing but data, which becomes null.
    uint32_t number = record.number;
    double systemTime = record.systemTime;
    double counterTime = record.counterTime;
    const bool ok =
        transport && transport->takeFrame(stream, &data, &number, &systemTime, &counterTime, timeoutMs);
    record.data = ok ? data : nullptr;
    if (!record.data) {
        if (transport && transport->streamLost(stream)) {
            throw HXError(HX_HARDWARE_MISSING, "The camera was removed while capturing");
        }
        return false;
    }
    record.number = number;
    record.systemTime = systemTime;
    record.counterTime = counterTime;
    return true;
}

void HXFrameSync::takeOrThrow(int stream, const char* text) {
    if (!take(stream)) throw std::runtime_error(text);
}

// A pass takes a frame from both rings, then one more from the lagging one, so with consecutive
// numbers the gap shrinks by one per pass: left/right 10 against depth 7 ends paired at 12 in the
// third pass.
bool HXFrameSync::pair(uint32_t& number) {
    for (int pass = 0; pass < kMaxPairingPasses; ++pass) {
        takeOrThrow(kLR, "Failed to grab the LR frame");
        takeOrThrow(kZ, "Failed to grab the Z frame");
        if (frames[kLR].number > frames[kZ].number) {
            takeOrThrow(kZ, "Failed to grab the Z frame");
        } else if (frames[kLR].number < frames[kZ].number) {
            takeOrThrow(kLR, "Failed to grab the LR frame");
        }
        if (frames[kLR].number == frames[kZ].number) {
            number = frames[kLR].number;
            return true;
        }
    }
    return false;
}

void HXFrameSync::pairOrThrow(uint32_t& number) {
    if (!pair(number)) throw std::runtime_error("Failed to sync LR and Z frames");
}

template <typename Lagging>
void HXFrameSync::catchUpThird(Lagging&& lagging) {
    // The number at entry shows progress: six takes that end on the same number throw, while a
    // stream that advanced but still lags is accepted as it is.
    const uint32_t t0 = frames[kThird].number;
    for (int k = 1; k <= kMaxExtraTakes && lagging(); ++k) {
        takeOrThrow(kThird, "Failed to grab the Third frame");
        if (k == kMaxExtraTakes && frames[kThird].number == t0) {
            throw std::runtime_error("Failed to grab the Third frame with valid");
        }
    }
}

// One stream of depth or left/right alone with Third: align the first group to the phase, then
// take the Third frame when the group's number meets it.
void HXFrameSync::alignAndTakeThird(int stream) {
    const char* text = stream == kZ ? "Failed to grab the Z frame" : "Failed to grab the LR frame";
    if (first) {
        // At ratio 2 and phase 1 a first frame 10 is passed over for 11, so the opening group
        // already carries a Third frame.
        for (int k = 0; k < kMaxExtraTakes && ratio > 1 && frames[stream].number % ratio != phase; ++k) {
            takeOrThrow(stream, text);
        }
        first = false;
    }
    if (ratio != 1 && (ratio == 0 || frames[stream].number % ratio != phase)) return;
    takeOrThrow(kThird, "Failed to grab the Third frame");
    const uint32_t reference = frames[stream].number;
    catchUpThird([&] { return frames[kThird].number < reference; });
}

void HXFrameSync::synchroniseBuffered() {
    const bool z = streamBits & kBitZ;
    const bool lr = streamBits & kBitLR;
    const bool third = streamBits & kBitThird;
    if (z && lr) {
        uint32_t number = 0;
        pairOrThrow(number);
        if (!third) return;
        if (first) {
            // Whole pairs are passed over, so depth and left/right stay matched while the phase is
            // sought.
            for (int k = 0; k < kMaxExtraTakes && ratio > 1 && number % ratio != phase; ++k)
                pairOrThrow(number);
            first = false;
        }
        if (ratio != 1 && (ratio == 0 || number % ratio != phase)) return;
        takeOrThrow(kThird, "Failed to grab the Third frame");
        const uint32_t reference = frames[kLR].number;
        catchUpThird([&] { return frames[kThird].number < reference; });
    } else if (z) {
        takeOrThrow(kZ, "Failed to grab the Z frame");
        if (third) alignAndTakeThird(kZ);
    } else if (lr) {
        takeOrThrow(kLR, "Failed to grab the LR frame");
        if (third) alignAndTakeThird(kLR);
    } else if (third) {
        takeOrThrow(kThird, "Failed to grab the Third frame");
    } else {
        throw std::runtime_error("No video stream enabled");
    }
}

void HXFrameSync::grabUnbuffered() {
    uint32_t total = 0;
    auto charge = [&](uint32_t ms, const char* text) {
        // Failed waits of all streams share one total and are charged in full: left/right alone at
        // 60 fps has 2000 ms, so twelve misses of 166 ms pass and the thirteenth throws.
        total += ms;
        if (total > budget) throw std::runtime_error(text);
    };
    auto untilFrame = [&](int stream, const char* text) {
        const uint32_t wait =
            static_cast<uint32_t>(waitTimes[stream]) > kMinPollMs ? waitTimes[stream] : kMinPollMs;
        while (!take(stream, frames[stream], wait)) charge(wait, text);
    };
    if (streamBits & kBitLR) untilFrame(kLR, "Failed to grab the left/right frame");
    if (streamBits & kBitZ) untilFrame(kZ, "Failed to grab the depth frame");
    if (streamBits & kBitThird) {
        const uint32_t wait = static_cast<uint32_t>(waitTimes[kThird]);
        if (streamBits == kBitThird) {
            // take clears data on failure, so it works on a copy and the stored Third frame
            // survives a miss.
            Frame fresh = frames[kThird];
            if (!take(kThird, fresh, wait) && !take(kThird, fresh, wait)) {
                throw std::runtime_error("Failed to grab the third frame");
            }
            frames[kThird] = fresh;
        } else {
            for (;;) {
                Frame fresh = frames[kThird];
                // Before the first Third frame the take must wait, or the loop would spin.
                const uint32_t attemptWait =
                    frames[kThird].data ? wait : (wait > kMinPollMs ? wait : kMinPollMs);
                if (take(kThird, fresh, attemptWait)) {
                    frames[kThird] = fresh;
                    break;
                }
                if (frames[kThird].data) break;  // the previous frame again
                charge(attemptWait, "Failed to grab the third frame");
            }
        }
    }
}

void HXFrameSync::grabGroup(uint8_t*& zData, uint8_t*& lrData, uint8_t*& thirdData, uint32_t& lrzNumber,
                            uint32_t& thirdNumber, double& lrzTime, double& lrzSecondTime,
                            double& thirdTime) {
    if (buffered) {
        synchroniseBuffered();
        if (!first && (streamBits & kBitThird) && (streamBits & (kBitZ | kBitLR))) {
            const uint32_t reference = (streamBits & kBitZ) ? frames[kZ].number : frames[kLR].number;
            // Third may trail by one ratio before more is taken: at ratio 2, group 12 accepts
            // Third 10 but not 9. With ratio 0 the phase test takes none, so this loop supplies
            // the Third frames.
            catchUpThird([&] { return reference > frames[kThird].number + ratio; });
        }
    } else {
        grabUnbuffered();
    }

    if (streamBits & kBitZ) {
        zData = frames[kZ].data;
        lrzNumber = frames[kZ].number;
        lrzTime = frames[kZ].systemTime;
        lrzSecondTime = frames[kZ].counterTime;
    }
    if (streamBits & kBitLR) {
        lrData = frames[kLR].data;
        // With both streams on, the left/right number wins; unbuffered grabs do not pair, so the
        // two can differ.
        lrzNumber = frames[kLR].number;
    }
    lastLRZNumber = lrzNumber;
    if (streamBits & kBitThird) {
        thirdData = frames[kThird].data;
        // A repeated Third frame keeps the time the caller already holds. The comparison must come
        // before lastThirdNumber is updated.
        if (frames[kThird].number != lastThirdNumber && lrzTime > 0) thirdTime = lrzTime;
        thirdNumber = frames[kThird].number;
        lastThirdNumber = thirdNumber;
    }
}
