#pragma once
// The SDK audio buffer, as far as the session hands them out: its id and the records that describe a
// new buffer. The records and the buffer's operations belong to the audio buffers and their
// allocator.

#include "kzt/KZTDefs.h"

class KZTAudio : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTAudio;
    struct AudioInfo;
    struct AudioData;

protected:
    ~KZTAudio() = default;
};
