/*
 * Computes SHA-256 behind the CNG call shape, without allocating memory. The caller opens the
 * provider, asks it for the object size, and creates a hash inside its own block of that size;
 * data then passes through a 64-byte buffer into the compression step, and finishing pads the
 * message and writes the digest. The block must stay in place until the hash is finished or
 * destroyed, since the handle is its address.
 */
#include "platform/bcrypt.h"

#include <cstring>
#include <new>

namespace {

// The one provider this stand-in knows; its handle is the address of this object.
struct Provider {
  uint32_t magic = 0x32414853;  // "SHA2"
};
Provider sha256Provider;

// Between calls `used` stays in 0 to 63, because a full block is compressed at once. `total`
// counts message bytes, and `h` holds the running digest words.
struct HashState {
  uint32_t magic;
  uint32_t h[8];
  uint8_t block[64];
  uint32_t used;
  uint64_t total;
};
// Marks a hash that can still take data; finishing or destroying clears it.
constexpr uint32_t kHashMagic = 0x48534148;

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, as a shift by 32 would be undefined; the calls here use 2 to 25.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one 64-byte block into h. Bytes are read as big-endian words whatever the machine's order,
// and the sums rely on unsigned wrap-around at 32 bits.
void compress(uint32_t h[8], const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order matters: each variable is copied onward before it is overwritten, and e takes the
    // old d before d changes.
    hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
}

// Turns a handle into its state, or null when the handle is null or the mark is not there. The
// mark is read through the pointer, so a non-null handle must point to readable memory.
HashState* state(BCRYPT_HASH_HANDLE hash) {
  auto* s = static_cast<HashState*>(hash);
  return s && s->magic == kHashMagic ? s : nullptr;
}

}  // namespace

// The name must match exactly, case included. Each open returns the same shared handle and counts
// nothing, which is why closing has nothing to release.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const char* id, const char*, uint32_t) {
  if (!algorithm || !id) return STATUS_INVALID_PARAMETER;
  if (std::strcmp(id, "SHA256") != 0) return STATUS_NOT_FOUND;
  *algorithm = &sha256Provider;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, uint32_t) {
  return algorithm == &sha256Provider ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptGetProperty(BCRYPT_ALG_HANDLE algorithm, const char* property, uint8_t* output, uint32_t outputLength,
                           uint32_t* resultLength, uint32_t) {
  if (algorithm != &sha256Provider) return STATUS_INVALID_HANDLE;
  if (!property) return STATUS_INVALID_PARAMETER;
  uint32_t value;
  if (std::strcmp(property, "ObjectLength") == 0)
    value = sizeof(HashState);
  else if (std::strcmp(property, "HashDigestLength") == 0)
    value = 32;
  else
    return STATUS_NOT_FOUND;
  // Set before the buffer is checked, so a caller can learn the size with a null output even
  // though the call then returns STATUS_BUFFER_TOO_SMALL.
  if (resultLength) *resultLength = 4;
  if (!output || outputLength < 4) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(output, &value, 4);
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, uint8_t* object,
                          uint32_t objectLength, const uint8_t*, uint32_t, uint32_t) {
  if (algorithm != &sha256Provider) return STATUS_INVALID_HANDLE;
  if (!hash || !object) return STATUS_INVALID_PARAMETER;
  if (objectLength < sizeof(HashState)) return STATUS_BUFFER_TOO_SMALL;
  auto* s = new (object) HashState{kHashMagic,
                                   {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c,
                                    0x1f83d9ab, 0x5be0cd19},
                                   {},
                                   0,
                                   0};
  *hash = s;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const uint8_t* input, uint32_t inputLength, uint32_t) {
  HashState* s = state(hash);
  if (!s) return STATUS_INVALID_HANDLE;
  if (inputLength && !input) return STATUS_INVALID_PARAMETER;
  s->total += inputLength;
  while (inputLength) {
    // Takes the smaller of the room left and the input left. With 60 bytes buffered and 10
    // arriving, it takes 4, compresses the full block, then buffers the other 6.
    uint32_t take = 64 - s->used < inputLength ? 64 - s->used : inputLength;
    std::memcpy(s->block + s->used, input, take);
    s->used += take, input += take, inputLength -= take;
    if (s->used == 64) {
      compress(s->h, s->block);
      s->used = 0;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, uint8_t* output, uint32_t outputLength, uint32_t) {
  HashState* s = state(hash);
  if (!s) return STATUS_INVALID_HANDLE;
  if (!output || outputLength != 32) return STATUS_INVALID_PARAMETER;
  // The padding ends with the length in bits, taken before padding is added to the buffer.
  uint64_t bits = s->total * 8;
  s->block[s->used++] = 0x80;
  // The length needs the last 8 bytes. A 55-byte message gives used = 56 and fits in one block; 56
  // bytes give 57, so this block is zero-filled and compressed and the length goes into another.
  // Without this step the size 56 - used below would wrap around.
  if (s->used > 56) {
    std::memset(s->block + s->used, 0, 64 - s->used);
    compress(s->h, s->block);
    s->used = 0;
  }
  std::memset(s->block + s->used, 0, 56 - s->used);
  // Stored big-endian: a 3-byte message has 24 bits, so block[63] is 24 and the seven bytes before
  // it are 0.
  for (int i = 0; i < 8; ++i) s->block[56 + i] = uint8_t(bits >> (56 - 8 * i));
  compress(s->h, s->block);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) output[4 * i + j] = uint8_t(s->h[i] >> (24 - 8 * j));
  s->magic = 0;  // finished: further use is refused
  return STATUS_SUCCESS;
}

// Accepts a finished hash too, as it does not test the mark. It frees nothing: the block belongs
// to the caller.
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  auto* s = static_cast<HashState*>(hash);
  if (!s) return STATUS_INVALID_HANDLE;
  s->magic = 0;
  return STATUS_SUCCESS;
}
