/*
 * Gives the tests one path into the camera. A test opens the extension unit once with
 * openExtensionUnit, keeps the Ptr and hands its raw pointer to xuRead and xuWrite, which build a
 * fresh header for every transfer. The command helpers stack a write and a read on top of these.
 * Failures come back as values (an empty Ptr, an HRESULT or an empty vector), so it is the test
 * that decides what to assert.
 */
#pragma once
// Drives a simulated camera the way the host library does: the extension unit of the left/right
// source through IKsControl::KsProperty with a KSP_NODE header, and command blocks on control 1.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ks.h"
#include "simcam/Camera.h"
#include "simcam/Wire.h"

namespace simcam::test {

template <class T>
struct Ptr {
    T* p = nullptr;
    Ptr() = default;
    // Adopts the reference the caller already holds: there is no AddRef here, and the destructor's
    // Release balances that one.
    explicit Ptr(T* raw) : p(raw) {}
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    Ptr(Ptr&& o) noexcept : p(o.p) { o.p = nullptr; }
    Ptr& operator=(Ptr&& o) noexcept {
        // The old pointer moves into the source object and is released when that one dies, at the
        // end of the statement for a temporary.
        std::swap(p, o.p);
        return *this;
    }
    ~Ptr() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

template <class T>
Ptr<T> query(IUnknown* from) {
    T* out = nullptr;
    // A null source gives an empty Ptr, so queries can be chained without a check between them.
    if (!from || FAILED(from->QueryInterface(hx_uuidof<T>(), reinterpret_cast<void**>(&out)))) return {};
    return Ptr<T>(out);
}

// The extension unit of a camera's left/right source, found as the transport finds it.
inline Ptr<IKsControl> openExtensionUnit(Camera& camera) {
    Ptr<IUnknown> filter(camera.createKsFilter(Stream::LeftRight));
    auto topology = query<IKsTopologyInfo>(filter.p);
    if (!topology) return {};
    GUID type{};
    if (FAILED(topology->get_NodeType(1, &type)) || !(type == KSNODETYPE_DEV_SPECIFIC)) return {};
    IUnknown* node = nullptr;
    if (FAILED(topology->CreateNodeInstance(1, IID_IUnknown, reinterpret_cast<void**>(&node)))) return {};
    // Owns the node's first reference; the query below takes its own before this one is released.
    Ptr<IUnknown> holder(node);
    return query<IKsControl>(node);
}

inline KSP_NODE header(uint32_t selector, bool write) {
    KSP_NODE h{};
    h.Property.Set = kExtensionUnitSet;
    h.Property.Id = selector;
    // The topology flag marks the request as addressed to a node, which is why the header is a
    // KSP_NODE and NodeId counts.
    h.Property.Flags = (write ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET) | KSPROPERTY_TYPE_TOPOLOGY;
    h.NodeId = 1;
    return h;
}

struct Result {
    HRESULT hr;
    std::vector<uint8_t> bytes;
    ULONG returned;
};

inline Result xuRead(IKsControl* xu, uint32_t selector, ULONG length) {
    KSP_NODE h = header(selector, false);
    Result r{E_FAIL, std::vector<uint8_t>(length, 0), 0};
    // The returned count is kept apart from the buffer size, because a refused read can report the
    // control's real size there.
    r.hr = xu->KsProperty(&h.Property, sizeof h, r.bytes.data(), length, &r.returned);
    return r;
}

inline HRESULT xuWrite(IKsControl* xu, uint32_t selector, const std::vector<uint8_t>& bytes) {
    KSP_NODE h = header(selector, true);
    ULONG returned = 0;
    // KsProperty takes a writable buffer, so the caller's const bytes are copied first.
    std::vector<uint8_t> copy = bytes;
    return xu->KsProperty(&h.Property, sizeof h, copy.data(), ULONG(copy.size()), &returned);
}

inline std::vector<uint8_t> le32(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    // Low byte first: 0x100004 becomes 04 00 10 00.
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

inline uint32_t word(const std::vector<uint8_t>& bytes, size_t index) {
    uint32_t v = 0;
    // Reads in host byte order, so it matches le32 on a little-endian machine. The caller must
    // know that 4 * index + 4 bytes exist; an empty reply from a failed command has none.
    std::memcpy(&v, bytes.data() + 4 * index, 4);
    return v;
}

inline std::vector<uint8_t> block(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                                  uint32_t w5 = 0) {
    std::vector<uint8_t> b = le32({w0, w1, w2, w3, w4, w5});
    // Six words fill 24 bytes, and the rest of the block is zero.
    b.resize(kBlockSize, 0);
    return b;
}

// One command exchange: the block written, the reply read. Empty reply when a transfer failed.
inline std::vector<uint8_t> command(IKsControl* xu, const std::vector<uint8_t>& request) {
    if (FAILED(xuWrite(xu, kCommandChannel, request))) return {};
    auto reply = xuRead(xu, kCommandChannel, kBlockSize);
    if (FAILED(reply.hr)) return {};
    return reply.bytes;
}

// Puts the sub-code in word 1 and the sequence in word 2. Companion commands use these two words
// differently and must go through block directly.
inline std::vector<uint8_t> ordinary(IKsControl* xu, uint32_t cmd, uint32_t arg1, uint32_t arg2, uint32_t seq = 7) {
    return command(xu, block(cmd, kSubCodeOrdinary, seq, arg1, arg2));
}

}  // namespace simcam::test
