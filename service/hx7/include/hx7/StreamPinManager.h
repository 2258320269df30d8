#pragma once
// The M710's stream pin manager: the camera opens every stream type through one camera stream, so at
// most one pin runs, keyed by the union of the stream types the admitted clients request and
// carrying the first profile of each type in the clients' order. The pin is replaced when the union
// changes and removed when no client is left. A client is offered only what fits beside the running
// profiles while a client it cannot displace streams.

#include <memory>
#include <utility>
#include <vector>

#include "kiv/StreamPinManagerBase.h"

namespace hx7 {

class StreamPinManager final : public kiv::StreamPinManagerBase {
public:
    explicit StreamPinManager(const std::shared_ptr<kiv::ICameraWrapper>& camera);
    ~StreamPinManager() override;

    std::vector<kiv::ProfileInfo> Profiles(bool adaptive, kiv::ClientPriorityType priority,
                                           kiv::ClientType clientType) override;
    // What the pin's constructor throws passes; no pin remains then.
    void BuildStreamPins(std::vector<kiv::ProfileSet> sets) override;
    // Releases nothing: BuildStreamPins replaces the pin.
    void ReleaseStreamPins(std::vector<kiv::ProfileSet> sets) override;
    // True when the key and the type share a bit; `pinStreams` is not used.
    bool PinServesStreamType(KZTCapture::StreamType key, KZTCapture::StreamType pinStreams,
                             KZTCapture::StreamType type) override;

    // The first profile of each stream type in the given order, the sync flag of any profile with
    // option bit 0x2 (taken or not), and the union mask.
    static std::pair<KZTCapture::StreamType, kiv::ProfileSet> CombineProfileSets(
        const std::vector<kiv::ProfileSet>& sets);
    // The profiles of `list` that stream beside `active`, in order; `active` itself when none does,
    // `list` unchanged when nothing is active.
    static std::vector<kiv::ProfileInfo> RestrictToActiveProfiles(std::vector<kiv::ProfileInfo> active,
                                                                  const std::vector<kiv::ProfileInfo>& list);

private:
    void CreateStreamPin(KZTCapture::StreamType mask, const kiv::ProfileSet& combined);
};

}  // namespace hx7
