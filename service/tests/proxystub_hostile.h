#pragma once
// The control interface of the hostile peer program, which speaks the contract's interface ids with
// tables of its own: it answers calls with malformed [out] values, and on request calls a test's
// object with malformed [in] values.

#include "platform/comremote.h"

enum HostileAttack : int32_t {
    // OnBufferAvailable with metadata of a bad shape (the wire form is an array of VARIANT of three:
    // the four integers as 16 bytes, `planes`, `frameProperties`).
    kMetaNotAList,
    kMetaTwoElements,
    kMetaHeaderOf12Bytes,
    kMetaPlanesNotVariants,       // planes 0x2011
    kMetaPlaneNotBytes,           // an element 0x2003 of ten 4-byte integers
    kMetaPlaneOf39Bytes,
    kMetaPlaneEmpty,
    kMetaPlanesLowerBound1,
    kMetaPlaneLowerBound1,
    kMetaGroupNotVariants,        // a property group 0x2011
    kMetaEntryNotBytes,           // a property entry 0x200C
    kMetaEntryOf7Bytes,
    kMetaNullBuffer,              // good metadata, no buffer
    kMetaWellFormed,              // for comparison: arrives
    kSubscribeNull,               // IZt3dCamera::SubscribeToDeviceListChanged(null)
    kUnsubscribeNull,
    kAddClientNullCallback,
    kSubscribeStreamingNull,      // IZt3dDevice::SubscribeClientStreamingUpdate(null, ...)
    kResolutionOf6Bytes,          // IZt3dDevice::SetPlatformCameraResolution
    kStreamingInfoOf52Bytes,      // IZt3dClientsStreamingStatusCb::OnClientStreamingUpdate
    kAttackCount,
    kMetaTooLarge = 100,          // planes past the message limit
};

// Each side declares the driver over its own types of the four interfaces it attacks (the ids, and so
// the wire, are the same): the target object is passed as each of them.
template <class BufferCb, class Camera, class Device, class StatusCb>
struct HostileDriver : IUnknown {
    // Makes attack `which` on the target; `hr` is the attacked call's result.
    virtual HRESULT Attack(int32_t which, BufferCb* bufferCb, Camera* camera, Device* device, StatusCb* statusCb,
                           int32_t* hr) = 0;

protected:
    ~HostileDriver() = default;
};

inline constexpr IID IID_IZtHostileDriver = {
    0x3B0E5A1C, 0x7D42, 0x4F19, {0x9A, 0x61, 0x2C, 0x8E, 0x14, 0x5B, 0x77, 0x04}};

template <class B, class C, class D, class S>
struct InterfaceId<HostileDriver<B, C, D, S>> {
    static constexpr const IID& value = IID_IZtHostileDriver;
};

template <class B, class C, class D, class S>
struct platform::com::remote::InterfaceTable<HostileDriver<B, C, D, S>> {
    using Methods = std::tuple<Method<&HostileDriver<B, C, D, S>::Attack, In<I32>, In<Iface<B>>, In<Iface<C>>,
                                      In<Iface<D>>, In<Iface<S>>, Out<I32>>>;
};

template <class B, class C, class D, class S>
class HostileDriverProxy final : public platform::com::remote::InterfaceProxy<HostileDriver<B, C, D, S>> {
    using Base = platform::com::remote::InterfaceProxy<HostileDriver<B, C, D, S>>;

public:
    using Base::Base;
    HRESULT Attack(int32_t which, B* b, C* c, D* d, S* s, int32_t* hr) override {
        return this->template Call<0>(which, b, c, d, s, hr);
    }
};
