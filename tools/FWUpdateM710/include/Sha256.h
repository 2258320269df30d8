#pragma once
// The digest the tool checks its files and the camera's partitions with.

#include <cstddef>
#include <cstdint>

// False when any hashing step failed; out is then left as it was and must not be used.
bool Sha256(const uint8_t* data, size_t length, uint8_t out[32]);
