#pragma once
// Stand-in for the CNG hashing calls: SHA-256 only, with the NTSTATUS results callers test.

#include <cstdint>

using NTSTATUS = int32_t;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);

inline bool BCRYPT_SUCCESS(NTSTATUS status) { return status >= 0; }

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const char* id, const char* implementation,
                                     uint32_t flags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, uint32_t flags);
// "ObjectLength" and "HashDigestLength", each a 4-byte value.
NTSTATUS BCryptGetProperty(BCRYPT_ALG_HANDLE algorithm, const char* property, uint8_t* output, uint32_t outputLength,
                           uint32_t* resultLength, uint32_t flags);
// The hash object lives in the caller's block of at least "ObjectLength" bytes.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, uint8_t* object,
                          uint32_t objectLength, const uint8_t* secret, uint32_t secretLength, uint32_t flags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const uint8_t* input, uint32_t inputLength, uint32_t flags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, uint8_t* output, uint32_t outputLength, uint32_t flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
