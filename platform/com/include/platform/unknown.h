#pragma once
// The root COM interface and the interface-id trait every interface declares itself with.

#include "platform/hresult.h"
#include "platform/types.h"

// Ties an interface type to its id: HX_DEFINE_IID(IFoo, 0x12345678, 0x1234, 0x1234, 0x12, ... 8 bytes)
// after the interface's declaration; hx_uuidof<IFoo>() then gives the id, as a proxy would need it.
template <class Interface>
struct InterfaceId;

#define HX_DEFINE_IID(Interface, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)                            \
    inline constexpr IID IID_##Interface = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};          \
    template <>                                                                                       \
    struct InterfaceId<Interface> {                                                                   \
        static constexpr const IID& value = IID_##Interface;                                          \
    }

template <class Interface>
constexpr const IID& hx_uuidof() {
    return InterfaceId<Interface>::value;
}

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(hx_uuidof<Q>(), reinterpret_cast<void**>(pp));
    }

protected:
    ~IUnknown() = default;
};
HX_DEFINE_IID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
