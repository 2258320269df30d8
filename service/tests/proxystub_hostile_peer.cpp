// A misbehaving peer of the contract: it declares the contract's interface ids with tables of its
// own, so that it can send what no real proxy or stub would: records of other lengths, metadata of
// other shapes, null interfaces where the contract needs one. It serves its object on the socket it
// inherits and ends when the connection does.
//   service_proxystub_hostile_peer <fd>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proxystub_hostile.h"
#include "proxystub_objects.h"

namespace remote = platform::com::remote;
using remote::ByValue;
using remote::I32;
using remote::Iface;
using remote::In;
using remote::Method;
using remote::Out;
using remote::U32;
using remote::U64;

namespace {

// Raw bytes of any length, sent where the contract has a record.
struct Blob {
    // The number of bytes that go on the wire. It has to stay within the 1200 bytes of storage,
    // because Put reads that many from there.
    uint32_t size;
    unsigned char bytes[1200];
};

// Describes a Blob to the interface tables below, in the places where the contract's own tables
// have a fixed record.
struct BlobKind {
    using Value = Blob;
    using InParam = Blob*;
    // Matches InParam, a pointer; methods that take the Blob itself wrap this kind in ByValue.
    static constexpr bool kByPointer = true;
    // The length comes from the value and not from a type, which is what lets 1000 bytes go out
    // where the contract has 1136.
    static HRESULT Put(remote::WireWriter& w, const Value& v) { return w.PutRecord(v.bytes, v.size), S_OK; }
    static HRESULT Get(remote::WireReader&, Value*) { return E_NOTIMPL; }  // this peer only sends them
    // The bytes lie inside the Blob, so there is nothing to release.
    static void Free(Value&) {}
};

// Fills the whole array and not just the first size bytes, so copying a Blob never reads unset
// memory.
Blob BlobOf(uint32_t size, unsigned char fill) {
    Blob b;
    b.size = size;
    std::memset(b.bytes, fill, sizeof b.bytes);
    return b;
}

}  // namespace

// The contract's interfaces as this peer declares them (slots it never uses take no values).
struct IBadCamera : IUnknown {
    // One placeholder serves every slot this peer does not use. The position of a method in this
    // struct does not matter to the other side; its position in the InterfaceTable does.
    virtual HRESULT CameraUnused() = 0;
    virtual HRESULT GetDeviceInfo(uint32_t index, int32_t oem, uint32_t clientType, Blob* info) = 0;
    // Typed as IUnknown so that null can be passed without declaring the real callback interface.
    virtual HRESULT Subscribe(IUnknown* cb) = 0;
    virtual HRESULT Unsubscribe(IUnknown* cb) = 0;

protected:
    // Protected and not virtual: objects end through Release, and the destructor takes no slot in
    // the vtable.
    ~IBadCamera() = default;
};
struct IBadDevice : IUnknown {
    virtual HRESULT DeviceUnused() = 0;
    virtual HRESULT AddClient(uint64_t clientId, int32_t isAdaptive, int32_t sync, VARIANT profiles, IUnknown* cb,
                              uint32_t priority, uint32_t clientType, IUnknown** stream) = 0;
    virtual HRESULT SubscribeStreaming(IUnknown* cb, IUnknown** token) = 0;
    virtual HRESULT QueryDeviceStreamingInfo(Blob* info) = 0;
    // The contract passes a resolution by value, so the Blob is by value here too.
    virtual HRESULT SetResolution(int32_t rectified, Blob resolution) = 0;

protected:
    ~IBadDevice() = default;
};
struct IBadDataEnum : IUnknown {
    virtual HRESULT GetNext(Blob* profile) = 0;

protected:
    ~IBadDataEnum() = default;
};
struct IBadBufferCb : IUnknown {
    // The metadata is a bare VARIANT here, so arrays of any shape can be sent in it.
    virtual HRESULT OnBufferAvailable(IUnknown* buffer, VARIANT meta) = 0;

protected:
    ~IBadBufferCb() = default;
};
struct IBadStatusCb : IUnknown {
    virtual HRESULT OnClientStreamingUpdate(Blob info) = 0;

protected:
    ~IBadStatusCb() = default;
};

// These five specializations give the peer's types the contract's real ids. The other process
// therefore handles the calls with its real proxies and stubs, while this one uses the tables
// below.
template <>
struct InterfaceId<IBadCamera> {
    static constexpr const IID& value = IID_IZt3dCamera;
};
template <>
struct InterfaceId<IBadDevice> {
    static constexpr const IID& value = IID_IZt3dDevice;
};
template <>
struct InterfaceId<IBadDataEnum> {
    static constexpr const IID& value = IID_IZt3dDataEnum;
};
template <>
struct InterfaceId<IBadBufferCb> {
    static constexpr const IID& value = IID_IZt3dBufferCb;
};
template <>
struct InterfaceId<IBadStatusCb> {
    static constexpr const IID& value = IID_IZt3dClientsStreamingStatusCb;
};

// The index in Methods is the method number on the wire, counted after the three IUnknown slots.
// The two placeholders put GetDeviceInfo at 2, Subscribe at 3 and Unsubscribe at 4, the numbers
// the proxy passes to Call.
template <>
struct platform::com::remote::InterfaceTable<IBadCamera> {
    using Unused = Method<&IBadCamera::CameraUnused>;
    using Methods = std::tuple<Unused, Unused,
                               Method<&IBadCamera::GetDeviceInfo, In<U32>, In<I32>, In<U32>, Out<BlobKind>>,
                               Method<&IBadCamera::Subscribe, In<Iface<IUnknown>>>,
                               Method<&IBadCamera::Unsubscribe, In<Iface<IUnknown>>>>;
};
// SubscribeStreaming must land at 15: the contract has that method in vtable slot 18, and 18 - 3 =
// 15. Likewise slot 21 makes SetResolution 18. Adding or dropping one placeholder would send every
// later call to another method.
template <>
struct platform::com::remote::InterfaceTable<IBadDevice> {
    using Unused = Method<&IBadDevice::DeviceUnused>;
    using Methods = std::tuple<
        Unused,
        Method<&IBadDevice::AddClient, In<U64>, In<I32>, In<I32>, In<remote::Variant>, In<Iface<IUnknown>>, In<U32>,
               In<U32>, Out<Iface<IUnknown>>>,
        Unused, Unused, Unused, Unused, Unused, Unused, Unused, Unused, Unused, Unused, Unused, Unused,
        Unused,  // 2 to 14
        Method<&IBadDevice::SubscribeStreaming, In<Iface<IUnknown>>, Out<Iface<IUnknown>>>,
        Method<&IBadDevice::QueryDeviceStreamingInfo, Out<BlobKind>>, Unused,
        Method<&IBadDevice::SetResolution, In<I32>, ByValue<BlobKind>>>;
};
template <>
struct platform::com::remote::InterfaceTable<IBadDataEnum> {
    using Methods = std::tuple<Method<&IBadDataEnum::GetNext, Out<BlobKind>>>;
};
// Declares the metadata as a plain Variant, so no check on this side stops a bad shape from being
// sent.
template <>
struct platform::com::remote::InterfaceTable<IBadBufferCb> {
    using Methods = std::tuple<Method<&IBadBufferCb::OnBufferAvailable, In<Iface<IUnknown>>, In<remote::Variant>>>;
};
template <>
struct platform::com::remote::InterfaceTable<IBadStatusCb> {
    using Methods = std::tuple<Method<&IBadStatusCb::OnClientStreamingUpdate, ByValue<BlobKind>>>;
};

using IZtHostileDriver = HostileDriver<IBadBufferCb, IBadCamera, IBadDevice, IBadStatusCb>;

namespace {

// What the peer holds when the test's target reaches it as a camera. Each method forwards to its
// index in the table above, and the two have to be changed together.
class BadCameraProxy final : public remote::InterfaceProxy<IBadCamera> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT CameraUnused() override { return Call<0>(); }
    HRESULT GetDeviceInfo(uint32_t index, int32_t oem, uint32_t clientType, Blob* info) override {
        return Call<2>(index, oem, clientType, info);
    }
    HRESULT Subscribe(IUnknown* cb) override { return Call<3>(cb); }
    HRESULT Unsubscribe(IUnknown* cb) override { return Call<4>(cb); }
};
// The indexes jump from 1 to 15 because the table has placeholders between them.
class BadDeviceProxy final : public remote::InterfaceProxy<IBadDevice> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT DeviceUnused() override { return Call<0>(); }
    HRESULT AddClient(uint64_t clientId, int32_t isAdaptive, int32_t sync, VARIANT profiles, IUnknown* cb,
                      uint32_t priority, uint32_t clientType, IUnknown** stream) override {
        return Call<1>(clientId, isAdaptive, sync, profiles, cb, priority, clientType, stream);
    }
    HRESULT SubscribeStreaming(IUnknown* cb, IUnknown** token) override { return Call<15>(cb, token); }
    HRESULT QueryDeviceStreamingInfo(Blob* info) override { return Call<16>(info); }
    HRESULT SetResolution(int32_t rectified, Blob resolution) override { return Call<18>(rectified, resolution); }
};
class BadDataEnumProxy final : public remote::InterfaceProxy<IBadDataEnum> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetNext(Blob* profile) override { return Call<0>(profile); }
};
// Carries all the metadata attacks to the test's object.
class BadBufferCbProxy final : public remote::InterfaceProxy<IBadBufferCb> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnBufferAvailable(IUnknown* buffer, VARIANT meta) override { return Call<0>(buffer, meta); }
};
class BadStatusCbProxy final : public remote::InterfaceProxy<IBadStatusCb> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnClientStreamingUpdate(Blob info) override { return Call<0>(info); }
};

// With a count of 10 this has the 40 bytes of a good plane but the type 0x2003, so only the
// element type is wrong. The caller has to clear the result or hand it on.
VARIANT Ints(ULONG count) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_I4;
    v.parray = SafeArrayCreateVector(VT_I4, 0, count);
    return v;
}

// Four bytes of 0x5A read as an integer are 1515870810, the number the test expects for each field
// of the header.
VARIANT Filled(ULONG size) {
    std::vector<unsigned char> bytes(size, 0x5A);
    return Bytes(bytes.data(), size);
}

// The metadata's wire form, with one part replaced as the attack says.
VARIANT Metadata(int32_t which) {
    // Four 4-byte integers make the good header of 16 bytes; 12 leaves out the last. In this
    // function a part that goes into a List is not cleared again, and a part left out of the
    // result is.
    VARIANT header = Filled(which == kMetaHeaderOf12Bytes ? 12 : 16);
    // When the attack concerns some other part, the plane is the good one of 40 bytes.
    VARIANT plane = which == kMetaPlaneNotBytes ? Ints(10)
                    : which == kMetaPlaneOf39Bytes ? Filled(39)
                    : which == kMetaPlaneEmpty     ? Filled(0)
                                                   : Filled(40);
    // Changed before the plane goes into its list. Only the lower bound moves; the element count
    // and the bytes stay good, so nothing but the bound can be the reason for a refusal.
    if (which == kMetaPlaneLowerBound1) plane.parray->rgsabound[0].lLbound = 1;
    // Filled gives a byte array, type 0x2011, where an array of VARIANT belongs. The plane is then
    // in no list and has to be cleared separately.
    VARIANT planes = which == kMetaPlanesNotVariants ? Filled(40) : List({plane});
    if (which == kMetaPlanesNotVariants) VariantClear(&plane);
    if (which == kMetaPlanesLowerBound1) planes.parray->rgsabound[0].lLbound = 1;
    // 16000 planes of 40 bytes are 640000 bytes of content, before the cost of wrapping each one
    // in a VARIANT. The single-plane list is released first because its variable is reused.
    if (which == kMetaTooLarge) {
        VariantClear(&planes);
        std::vector<VARIANT> many;
        for (int i = 0; i < 16000; ++i) many.push_back(Filled(40));
        planes = List(std::move(many));
    }
    // An empty List is still an array of VARIANT, 0x200C, so it is wrong by its type and not by
    // its length.
    VARIANT entry = which == kMetaEntryNotBytes ? List({}) : Filled(which == kMetaEntryOf7Bytes ? 7 : 8);
    VARIANT group = which == kMetaGroupNotVariants ? Filled(8) : List({entry});
    if (which == kMetaGroupNotVariants) VariantClear(&entry);
    // Two levels of lists: properties hold groups, and a group holds entries. The good form is one
    // group with one entry of 8 bytes.
    VARIANT properties = List({group});
    // All the parts have been built by now, so each is cleared before the plain integer takes
    // their place.
    if (which == kMetaNotAList) {
        VariantClear(&header);
        VariantClear(&planes);
        VariantClear(&properties);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 3;
        return v;
    }
    // Leaves out the properties, so the list is one part short while both remaining parts are
    // good.
    if (which == kMetaTwoElements) {
        VariantClear(&properties);
        return List({header, planes});
    }
    return List({header, planes, properties});
}

// Behind the contract's ids as this peer declares them, and the driver.
class HostileObject final
    : public platform::com::Object<IZtHostileDriver, IBadCamera, IBadDevice, IBadDataEnum> {
public:
    HRESULT CameraUnused() override { return E_NOTIMPL; }
    HRESULT GetDeviceInfo(uint32_t, int32_t, uint32_t, Blob* info) override {
        *info = BlobOf(1000, 0x41);  // the record has 1136
        return S_OK;
    }
    HRESULT Subscribe(IUnknown*) override { return E_NOTIMPL; }
    HRESULT Unsubscribe(IUnknown*) override { return E_NOTIMPL; }

    HRESULT DeviceUnused() override { return E_NOTIMPL; }
    HRESULT AddClient(uint64_t, int32_t, int32_t, VARIANT, IUnknown*, uint32_t, uint32_t, IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT SubscribeStreaming(IUnknown*, IUnknown**) override { return E_NOTIMPL; }
    HRESULT QueryDeviceStreamingInfo(Blob* info) override {
        *info = BlobOf(52, 0x42);  // the record has 56
        return S_OK;
    }
    HRESULT SetResolution(int32_t, Blob) override { return E_NOTIMPL; }

    // First a format of 40000 in the 16 bits, then the record as it lies in memory (28 bytes, not
    // the 26 of the wire), then a good one.
    HRESULT GetNext(Blob* profile) override {
        // The counter is atomic because calls arrive on the run time's threads. It is never reset,
        // so the sequence runs once for each peer process.
        const int call = calls_++;
        *profile = BlobOf(call == 1 ? 28 : 26, 0);
        // The second answer has a good format too, so its length is all that is wrong with it.
        const uint16_t format = call == 0 ? 40000 : 0x1005;
        // Offset 12 follows three 4-byte fields. The wire has 2 bytes for the format where memory
        // has 4, which accounts for 26 bytes against 28.
        std::memcpy(profile->bytes + 12, &format, 2);
        // 0x80 and 0x02, lowest byte first, make 0x0280 = 640.
        profile->bytes[0] = 0x80;  // width 640
        profile->bytes[1] = 0x02;
        return call > 2 ? S_FALSE : S_OK;
    }

    // Runs while the test waits in its driver call. The four pointers lead back to the test's
    // target through this peer's own tables, so the bad values travel to the real stubs there, and
    // hr brings back their verdict.
    HRESULT Attack(int32_t which, IBadBufferCb* cb, IBadCamera* camera, IBadDevice* device, IBadStatusCb* statusCb,
                   int32_t* hr) override {
        // A null target would leave nothing to attack, so it fails the driver call itself and not
        // the attacked one.
        if (!cb || !camera || !device || !statusCb) return E_POINTER;
        *hr = E_NOTIMPL;
        // Relies on the order of the enumeration: everything up to kMetaWellFormed goes out
        // through OnBufferAvailable, so a new metadata attack has to stand before it.
        if (which <= kMetaWellFormed || which == kMetaTooLarge) {
            // The null-buffer attack uses good metadata, so the missing buffer is the only thing
            // wrong. In the other cases this object itself serves as the buffer; the cast picks
            // one of its several IUnknown bases.
            VARIANT meta = Metadata(which == kMetaNullBuffer ? kMetaWellFormed : which);
            *hr = cb->OnBufferAvailable(which == kMetaNullBuffer ? nullptr : static_cast<IBadCamera*>(this), meta);
            VariantClear(&meta);
        } else if (which == kSubscribeNull || which == kUnsubscribeNull) {
            *hr = which == kSubscribeNull ? camera->Subscribe(nullptr) : camera->Unsubscribe(nullptr);
        } else if (which == kAddClientNullCallback || which == kSubscribeStreamingNull ||
                   which == kResolutionOf6Bytes) {
            // The calls have an out parameter that must point somewhere, even though they are
            // expected to fail.
            IUnknown* out = nullptr;
            VARIANT none;
            VariantInit(&none);
            if (which == kAddClientNullCallback)
                *hr = device->AddClient(1, 0, 0, none, nullptr, 0, 0, &out);
            else if (which == kSubscribeStreamingNull)
                *hr = device->SubscribeStreaming(nullptr, &out);
            else
                *hr = device->SetResolution(1, BlobOf(6, 1));
            // Filled only if the target accepted the call after all; the reference is then ours to
            // give back.
            if (out) out->Release();
        } else if (which == kStreamingInfoOf52Bytes) {
            *hr = statusCb->OnClientStreamingUpdate(BlobOf(52, 3));
        } else {
            // Reached for kAttackCount and for other unknown numbers. The driver call fails, so
            // the test does not mistake it for an attack that was made.
            return E_INVALIDARG;
        }
        // Says only that the attack was carried out; how it ended is in hr.
        return S_OK;
    }

private:
    std::atomic<int> calls_{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fd>\n", argv[0]);
        return 2;
    }
    // All the registrations are made before Attach, since calls can arrive as soon as the
    // connection is up. They live in main, which never returns once it serves, so they last as
    // long as the process.
    remote::InterfaceRegistration<IZtHostileDriver,
                                  HostileDriverProxy<IBadBufferCb, IBadCamera, IBadDevice, IBadStatusCb>>
        driver;
    remote::InterfaceRegistration<IBadCamera, BadCameraProxy> camera;
    remote::InterfaceRegistration<IBadDevice, BadDeviceProxy> device;
    remote::InterfaceRegistration<IBadDataEnum, BadDataEnumProxy> dataEnum;
    remote::InterfaceRegistration<IBadBufferCb, BadBufferCbProxy> bufferCb;
    remote::InterfaceRegistration<IBadStatusCb, BadStatusCbProxy> statusCb;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto* root = new HostileObject;
    std::shared_ptr<remote::Connection> connection;
    // The argument is the number of the inherited socket. The root's identity is what the test's
    // GetPeerObject reaches, for the driver and for the camera, device and enumerator interfaces
    // alike.
    HRESULT hr = remote::Runtime::Process().Attach(std::atoi(argv[1]), remote::Role::Server, root->Identity(),
                                                   &connection);
    // Gives up the reference from new, whether or not Attach succeeded.
    root->Release();
    if (FAILED(hr)) return 3;
    // A false result only means that 60 seconds passed, so the wait starts again; the process
    // lives until the connection closes.
    while (!connection->WaitClosed(60000)) {
    }
    // _Exit does not flush the standard streams, so buffered output would be lost without this.
    std::fflush(nullptr);
    std::_Exit(0);  // the run time's threads are still about
}
