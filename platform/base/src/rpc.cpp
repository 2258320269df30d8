/*
 * Makes random UUIDs with libuuid and writes them as 36 lower-case characters without braces. The
 * text from UuidToStringW is allocated with malloc and belongs to the caller, who returns it
 * through RpcStringFreeW.
 */
#include "platform/rpc.h"

#include <uuid/uuid.h>

#include <cstdlib>

RPC_STATUS UuidCreate(UUID* uuid) {
    if (!uuid) return RPC_S_INVALID_ARG;
    uuid_t bytes;
    uuid_generate_random(bytes);
    // The string form reads the bytes in order; the structure keeps its first three fields as numbers.
    uuid->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    // The first byte is the high one: 0x12 and 0x34 give 0x1234 on any machine.
    uuid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    uuid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) uuid->Data4[i] = bytes[8 + i];
    return RPC_S_OK;
}

RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) {
    if (!uuid || !text) return RPC_S_INVALID_ARG;
    static constexpr char kHex[] = "0123456789abcdef";
    // 36 characters and the terminating null.
    auto* out = static_cast<WCHAR*>(std::malloc(37 * sizeof(WCHAR)));
    if (!out) return RPC_S_OUT_OF_MEMORY;
    size_t n = 0;
    auto put = [&](uint64_t value, int digits) {
        // Highest digit first: four digits use the shifts 12, 8, 4 and 0.
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out[n++] = kHex[(value >> shift) & 15];
    };
    put(uuid->Data1, 8);
    out[n++] = u'-';
    put(uuid->Data2, 4);
    out[n++] = u'-';
    put(uuid->Data3, 4);
    out[n++] = u'-';
    put((uint64_t{uuid->Data4[0]} << 8) | uuid->Data4[1], 4);
    out[n++] = u'-';
    for (int i = 2; i < 8; ++i) put(uuid->Data4[i], 2);
    out[n] = 0;
    *text = out;
    return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* text) {
    if (!text) return RPC_S_INVALID_ARG;
    // free ignores null, and the pointer is cleared afterwards, so a second call on the same
    // variable frees nothing.
    std::free(*text);
    *text = nullptr;
    return RPC_S_OK;
}
