#pragma once
// A serializable SDK object's state as the metadata store would take it, for tests whose own
// translation unit cannot see the SDK's declarations.

#include <cstdint>
#include <vector>

class KZTBase;

namespace camtest {

struct Serialised {
    int32_t status = 0;  // of the size query, or of the write
    uint32_t iuid = 0;
    std::vector<unsigned char> data;
};
Serialised Serialise(KZTBase& object);

}  // namespace camtest
