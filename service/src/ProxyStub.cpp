// Proxies and stubs of the service contract: one method table per interface, the proxies that
// forward through them, and the parameter kinds the contract needs beyond the transport's own.

#include <cstddef>
#include <cstring>
#include <mutex>

#include "service/ZtServiceMavo.h"
#include "service/ZtServiceMavoProxyStub.h"

namespace remote = platform::com::remote;

namespace {

using remote::ByValue;
using remote::Bstr;
using remote::F32;
using remote::I32;
using remote::Iface;
using remote::In;
using remote::InOut;
using remote::Method;
using remote::Out;
using remote::Record;
using remote::U32;
using remote::U64;
using remote::WireReader;
using remote::WireWriter;

// Both constants are compared with a VARIANT's whole `vt`, so a value with an extra flag bit such
// as VT_BYREF does not match them.
constexpr VARTYPE kVariantList = VT_ARRAY | VT_VARIANT;  // 0x200C
constexpr VARTYPE kByteArray = VT_ARRAY | VT_UI1;        // 0x2011
constexpr ULONG kPlaneBytes = 40;                        // the core's image description
constexpr ULONG kPropertyBytes = 8;                      // the core's property entry

// What may go into one value: the transport reads at most 64 Ki words (512 KiB) a message, and the
// rest of a call's values stay well under the 64 KiB left.
constexpr size_t kMaxValueWireBytes = 448 * 1024;
constexpr size_t kVariantWireOverhead = 64;  // per VARIANT, more than its wire structures take
constexpr int kMaxDepth = 8;                 // the transport's nesting limit

// A one-dimensional array whose elements are what `vt` says (the transport refuses the others).
bool IsArrayOf(const VARIANT& v) {
    // The null test must come before `cDims` is read, because a VARIANT can say VT_ARRAY and still
    // carry no array.
    if (!(v.vt & VT_ARRAY) || !v.parray || v.parray->cDims != 1) return false;
    VARTYPE actual = VT_EMPTY;
    // The array's own element type has to agree with the VARIANT's tag. Callers cast `pvData` by
    // the tag, so a mismatch would make them read elements of the wrong type and size.
    return SUCCEEDED(SafeArrayGetVartype(v.parray, &actual)) && actual == (v.vt & VT_TYPEMASK);
}

// An over-estimate of the bytes `v` takes on the wire; stops counting past the limit.
size_t WireBytes(const VARIANT& v, int depth) {
    // Adds up recursively: 100 planes of 40 bytes count as 64 + 100 * (64 + 40) = 10464 bytes.
    size_t bytes = kVariantWireOverhead;
    if (v.vt == VT_BSTR) return bytes + size_t{SysStringLen(v.bstrVal)} * 2;
    // A scalar fits within the overhead. An array that fails the check, or lies too deep, also
    // counts as overhead only: this function just measures, and refusing such a value is left to
    // the encoder.
    if (!IsArrayOf(v) || depth > kMaxDepth) return bytes;
    SAFEARRAY* psa = v.parray;
    // Reading the first bound alone is enough, since IsArrayOf has let only one-dimensional arrays
    // through.
    const size_t count = psa->rgsabound[0].cElements;
    const VARTYPE elem = v.vt & VT_TYPEMASK;
    if (elem == VT_VARIANT) {
        const auto* items = static_cast<const VARIANT*>(psa->pvData);
        // The limit is tested before each element, so a huge list is left soon after the sum
        // passes it. The result is then only known to be above the limit, which is what callers
        // compare against.
        for (size_t i = 0; i < count && bytes <= kMaxValueWireBytes; ++i) bytes += WireBytes(items[i], depth + 1);
    } else if (elem == VT_BSTR) {
        const auto* items = static_cast<const BSTR*>(psa->pvData);
        for (size_t i = 0; i < count && bytes <= kMaxValueWireBytes; ++i)
            bytes += kVariantWireOverhead + size_t{SysStringLen(items[i])} * 2;
    } else {
        // The remaining element types are counted at their size in memory, with no overhead for
        // each element: a 40-byte byte array adds 40 * 1.
        bytes += count * psa->cbElements;
    }
    return bytes;
}

// A VARIANT by the transport's standard rules, refused by the sender when it cannot fit a message
// (the receiver would drop the whole connection).
struct BoundedVariant : remote::Variant {
    // Hides the base class's Put, while the rest of the kind is inherited. The size is checked
    // before the first write, so a refused value leaves nothing of itself in the message.
    static HRESULT Put(WireWriter& w, const Value& v) {
        // The limit itself still passes: 458752 estimated bytes are sent, 458753 are refused.
        if (WireBytes(v, 0) > kMaxValueWireBytes) return RPC_X_INVALID_BOUND;
        return remote::Variant::Put(w, v);
    }
};

// An [in] interface pointer the method needs.
template <class I>
struct RequiredIface : Iface<I> {
    using typename Iface<I>::Value;
    // Runs on the sending side and refuses a null before anything is written for this argument.
    static HRESULT Put(WireWriter& w, const Value& v) {
        return v ? Iface<I>::Put(w, v) : RPC_X_NULL_REF_POINTER;
    }
    // The receiving side repeats the test, since a peer need not have used this Put. A transport
    // error is returned as it is, and only a successful read of null becomes
    // RPC_X_NULL_REF_POINTER, with no reference to release.
    static HRESULT Get(WireReader& r, Value* v) {
        HRESULT hr = Iface<I>::Get(r, v);
        if (SUCCEEDED(hr) && !*v) return RPC_X_NULL_REF_POINTER;
        return hr;
    }
};

// `_ZtProfileInfo` with its format in 16 bits: 26 bytes on the wire.
struct ProfileInfo {
    using Value = _ZtProfileInfo;
    using InParam = _ZtProfileInfo*;
    [[maybe_unused]] static constexpr bool kByPointer = true;  // the contract passes it [out] only
    // 12 bytes before the format, 2 for the format and 12 after it.
    static constexpr size_t kWireBytes = 26;

    static HRESULT Put(WireWriter& w, const Value& v) {
        const int32_t format = v.format;
        // Checked before the narrowing cast, which would otherwise drop the high bits: 65537 would
        // arrive as 1. Negative values are refused too.
        if (format < 0 || format > 32767) return RPC_X_ENUM_VALUE_OUT_OF_RANGE;
        const uint16_t format16 = static_cast<uint16_t>(format);
        unsigned char bytes[kWireBytes];
        const auto* raw = reinterpret_cast<const unsigned char*>(&v);
        std::memcpy(bytes, raw, 12);  // width, height, fps
        std::memcpy(bytes + 12, &format16, 2);
        // The offset is taken from the struct because the format has its own width in memory,
        // while on the wire `streamType` follows at byte 14. The copy relies on the three fields
        // lying next to each other, 12 bytes in all.
        std::memcpy(bytes + 14, raw + offsetof(_ZtProfileInfo, streamType), 12);  // streamType, options, clientType
        w.PutRecord(bytes, kWireBytes);
        return S_OK;
    }
    // Mirrors Put piece by piece, so a change to the wire layout has to be made in both. `*v` is
    // written only after the format has passed, so a refused record leaves it untouched.
    static HRESULT Get(WireReader& r, Value* v) {
        unsigned char bytes[kWireBytes];
        HRESULT hr = r.GetRecord(bytes, kWireBytes);
        if (FAILED(hr)) return hr;
        uint16_t format16 = 0;
        std::memcpy(&format16, bytes + 12, 2);
        // The value is read unsigned, so one with the top bit set, such as 0x8000, shows up as
        // 32768 and is refused, matching the range Put allows.
        if (format16 > 32767) return RPC_X_ENUM_VALUE_OUT_OF_RANGE;
        auto* raw = reinterpret_cast<unsigned char*>(v);
        std::memcpy(raw, bytes, 12);
        v->format = static_cast<_ZtVideoFormat>(format16);
        std::memcpy(raw + offsetof(_ZtProfileInfo, streamType), bytes + 14, 12);
        return S_OK;
    }
    // The record holds plain numbers and owns nothing.
    static void Free(Value&) {}
};

// ---- _ZtSampleMetaData ------------------------------------------------------------------------------
// On the wire: one array of three VARIANTs, the 16 bytes of the four integers as a byte array, then
// `planes` and `frameProperties` as they stand.

bool IsVector(const VARIANT& v, VARTYPE vt) {
    // The order of the tests matters: IsArrayOf proves that `parray` is there and has one
    // dimension before its bound is read.
    return v.vt == vt && IsArrayOf(v) && v.parray->rgsabound[0].lLbound == 0;
}

// Items and Count follow `parray` unchecked, so call them only on a value that has passed
// IsVector; for Items it must have passed with kVariantList, as the elements are read as VARIANTs.
const VARIANT* Items(const VARIANT& list) { return static_cast<const VARIANT*>(list.parray->pvData); }
ULONG Count(const VARIANT& list) { return list.parray->rgsabound[0].cElements; }

// IsVector stands first because Count needs a proven array. The length must match exactly: 39 or
// 41 bytes fail where 40 are asked for.
bool IsBytes(const VARIANT& v, ULONG size) { return IsVector(v, kByteArray) && Count(v) == size; }

// An empty list passes, as the loop then has nothing to refuse.
bool IsPlanes(const VARIANT& planes) {
    if (!IsVector(planes, kVariantList)) return false;
    for (ULONG i = 0; i < Count(planes); ++i)
        if (!IsBytes(Items(planes)[i], kPlaneBytes)) return false;
    return true;
}

// Checks two levels of lists. With two groups of three entries, the outer count is 2, each group's
// count is 3, and each of the six leaves must be a byte array of 8. An empty outer list and an
// empty group both pass.
bool IsFrameProperties(const VARIANT& properties) {
    if (!IsVector(properties, kVariantList)) return false;
    for (ULONG i = 0; i < Count(properties); ++i) {
        const VARIANT& group = Items(properties)[i];
        if (!IsVector(group, kVariantList)) return false;
        for (ULONG j = 0; j < Count(group); ++j)
            if (!IsBytes(Items(group)[j], kPropertyBytes)) return false;
    }
    return true;
}

constexpr ULONG kHeaderBytes = 16;  // bufId, ctxId, dataOffset, streamTypeScope
// Put and Get copy the four integers as one block from the start of the struct, so `planes` must
// begin exactly where that block ends. A field added before it stops the build here.
static_assert(offsetof(_ZtSampleMetaData, planes) == kHeaderBytes);

// Ownership differs by direction: Put only borrows the caller's two VARIANTs, Get hands new ones
// to the receiver, and Free releases those.
struct SampleMetaData {
    using Value = _ZtSampleMetaData;
    using InParam = _ZtSampleMetaData*;
    // OnBufferAvailable takes the metadata through a pointer, although it travels [in] only.
    static constexpr bool kByPointer = true;

    static HRESULT Put(WireWriter& w, const Value& v) {
        if (!IsPlanes(v.planes) || !IsFrameProperties(v.frameProperties)) return E_INVALIDARG;
        // Depth starts at 1 because both values will sit inside the outer array. The header and
        // the outer array are not counted; they are small and fit in the 64 KiB that the limit
        // leaves free.
        if (WireBytes(v.planes, 1) + WireBytes(v.frameProperties, 1) > kMaxValueWireBytes)
            return RPC_X_INVALID_BOUND;
        SAFEARRAY* header = SafeArrayCreateVector(VT_UI1, 0, kHeaderBytes);
        SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 3);
        // Either array may exist without the other, so both are given back. Up to here the header
        // does not yet belong to the outer array.
        if (!header || !outer) {
            SafeArrayDestroy(header);
            SafeArrayDestroy(outer);
            return E_OUTOFMEMORY;
        }
        std::memcpy(header->pvData, &v, kHeaderBytes);
        // The caller's two VARIANTs are lent to the outer array for the encoding only.
        auto* items = static_cast<VARIANT*>(outer->pvData);
        // From here the outer array owns the header, and destroying the outer array frees both.
        items[0].vt = kByteArray;
        items[0].parray = header;
        // These are shallow copies: until the reset below, the caller and the outer array point at
        // the same two arrays.
        items[1] = v.planes;
        items[2] = v.frameProperties;
        // Only a wrapper to pass to the encoder. It is not cleared afterwards, because `outer` is
        // destroyed directly.
        VARIANT whole;
        VariantInit(&whole);
        whole.vt = kVariantList;
        whole.parray = outer;
        const HRESULT hr = w.PutVariant(whole);
        // The borrowed elements must be emptied before the destroy, which clears each VARIANT in
        // the array and would free the caller's data. This happens on failure as well, which is
        // why the result is kept in `hr` and returned last.
        VariantInit(&items[1]);
        VariantInit(&items[2]);
        SafeArrayDestroy(outer);
        return hr;
    }

    // Checks the whole shape before it writes to `*v`, so a refused value leaves the target
    // unchanged. On success the old contents of `planes` and `frameProperties` are overwritten
    // without being released, so the target must not own anything yet.
    static HRESULT Get(WireReader& r, Value* v) {
        VARIANT whole;
        HRESULT hr = r.GetVariant(&whole);
        if (FAILED(hr)) return hr;
        // The result until every check has passed; each mismatch below simply falls through to the
        // cleanup with it.
        hr = RPC_X_BAD_STUB_DATA;
        if (IsVector(whole, kVariantList) && Count(whole) == 3) {
            auto* items = static_cast<VARIANT*>(whole.parray->pvData);
            // The header's length is proven here, before the copy reads 16 bytes from it.
            if (IsBytes(items[0], kHeaderBytes) && IsPlanes(items[1]) && IsFrameProperties(items[2])) {
                std::memcpy(static_cast<void*>(v), items[0].parray->pvData, kHeaderBytes);
                v->planes = items[1];
                v->frameProperties = items[2];
                // The two lists now belong to `*v`. Emptying the elements completes the move;
                // otherwise the VariantClear below would free arrays the receiver still uses.
                VariantInit(&items[1]);
                VariantInit(&items[2]);
                hr = S_OK;
            }
        }
        // Frees the outer array and the header in each case, and after a refusal also the lists
        // that arrived with them.
        VariantClear(&whole);
        return hr;
    }

    // Releases what Get handed over. VariantClear leaves each field VT_EMPTY, so a repeated call
    // finds nothing to free.
    static void Free(Value& v) {
        VariantClear(&v.planes);
        VariantClear(&v.frameProperties);
    }
};

using BufferFlag = remote::Enum16<_Zt3dBufferFlag>;

}  // namespace

// ---- Method tables ------------------------------------------------------------------------------------

template <>
struct platform::com::remote::InterfaceTable<IZt3dCamera> {
    using Methods = std::tuple<
        Method<&IZt3dCamera::QueryDeviceNum, In<I32>, Out<I32>>,
        Method<&IZt3dCamera::GetDevice, In<U32>, In<I32>, Out<Iface<IZt3dDevice>>>,
        Method<&IZt3dCamera::GetDeviceInfo, In<U32>, In<I32>, In<U32>, Out<Record<_DeviceBaseInfo>>>,
        Method<&IZt3dCamera::SubscribeToDeviceListChanged, In<RequiredIface<IZt3dDeviceListChangedCallback>>>,
        Method<&IZt3dCamera::UnsubscribeToDeviceListChanged,
               In<RequiredIface<IZt3dDeviceListChangedCallback>>>>;
};

// A method's position, counted from 0, is the number its proxy passes to Call, and its kinds stand
// in the order of the parameters. GetName, for example, is entry 13. Inserting or moving an entry
// shifts the later numbers, so DeviceProxy must change with it, and both sides of a connection
// must agree on the order.
template <>
struct platform::com::remote::InterfaceTable<IZt3dDevice> {
    using Methods = std::tuple<
        Method<&IZt3dDevice::GetDataEnum, In<I32>, In<U32>, In<U32>, Out<Iface<IZt3dDataEnum>>>,
        Method<&IZt3dDevice::AddClient, In<U64>, In<I32>, In<I32>, In<BoundedVariant>,
               In<RequiredIface<IZt3dBufferCb>>, In<U32>, In<U32>, Out<Iface<IZt3dActiveStream>>>,
        Method<&IZt3dDevice::IsStreamProfileSetValid, In<BoundedVariant>, In<I32>, Out<I32>>,
        Method<&IZt3dDevice::SetPowerState, In<U64>, In<U32>, In<U32>>,
        Method<&IZt3dDevice::QueryPowerState, In<U32>, Out<U32>>,
        Method<&IZt3dDevice::QueryPropertyInfo, In<I32>, Out<F32>, Out<F32>, Out<F32>, Out<F32>, Out<I32>>,
        Method<&IZt3dDevice::QueryProperty, In<I32>, Out<F32>>,
        Method<&IZt3dDevice::SetPropertyAuto, In<I32>, In<I32>, In<F32>>,
        Method<&IZt3dDevice::QueryPropertyAuto, In<I32>, Out<I32>, Out<F32>>,
        Method<&IZt3dDevice::SetProperty, In<I32>, In<F32>>,
        Method<&IZt3dDevice::GetSerializedProjectionSize, Out<I32>>,
        Method<&IZt3dDevice::GetSerializedProjectionData, InOut<I32>, InOut<BoundedVariant>>,
        Method<&IZt3dDevice::GetPlatformCameraSerializedProjectionData, InOut<I32>, InOut<BoundedVariant>,
               In<I32>, In<I32>, In<I32>>,
        Method<&IZt3dDevice::GetName, In<U32>, Out<Bstr>>,
        Method<&IZt3dDevice::GetDeviceInfo, In<U32>, Out<Record<_DeviceBaseInfo>>>,
        Method<&IZt3dDevice::SubscribeClientStreamingUpdate, In<RequiredIface<IZt3dClientsStreamingStatusCb>>,
               Out<Iface<IZt3dClientStreamingUpdatesSubscription>>>,
        Method<&IZt3dDevice::QueryDeviceStreamingInfo, Out<Record<_ZtDeviceStreamingInfo>>>,
        Method<&IZt3dDevice::QueryPlatformCameraInfo, Out<Record<_ZtPlatformCameraInfo>>>,
        Method<&IZt3dDevice::SetPlatformCameraResolution, In<I32>, ByValue<Record<_ZtResolution>>>,
        Method<&IZt3dDevice::AttachClient>, Method<&IZt3dDevice::DetachClient>>;
};

// With an Out kind, ProfileInfo::Put runs on the side of the object, after GetNext has returned.
// That is why a format it refuses costs the caller that entry.
template <>
struct platform::com::remote::InterfaceTable<IZt3dDataEnum> {
    using Methods = std::tuple<Method<&IZt3dDataEnum::GetNext, Out<ProfileInfo>>>;
};

template <>
struct platform::com::remote::InterfaceTable<IZt3dActiveStream> {
    using Methods = std::tuple<Method<&IZt3dActiveStream::Shutdown>>;
};

template <>
struct platform::com::remote::InterfaceTable<IZt3dBuffer> {
    using Methods = std::tuple<
        Method<&IZt3dBuffer::GetContext, Out<I32>, Out<I32>, Out<Bstr>, Out<U32>, Out<U32>>,
        Method<&IZt3dBuffer::Lock>, Method<&IZt3dBuffer::UnLock>>;
};

// Adds no methods of its own, but still needs a table, since SubscribeClientStreamingUpdate
// returns a pointer to this interface.
template <>
struct platform::com::remote::InterfaceTable<IZt3dClientStreamingUpdatesSubscription> {
    using Methods = std::tuple<>;
};

// The metadata kind enforces its shapes in both directions, and the buffer must not be null.
template <>
struct platform::com::remote::InterfaceTable<IZt3dBufferCb> {
    using Methods = std::tuple<
        Method<&IZt3dBufferCb::OnBufferAvailable, In<RequiredIface<IZt3dBuffer>>, In<SampleMetaData>>,
        Method<&IZt3dBufferCb::OnServiceMessage, In<BufferFlag>>>;
};

// The notification carries no arguments, so the receiver learns only that it was called and has to
// query for details.
template <>
struct platform::com::remote::InterfaceTable<IZt3dDeviceListChangedCallback> {
    using Methods = std::tuple<Method<&IZt3dDeviceListChangedCallback::OnDeviceListChanged>>;
};

// ByValue matches the signature, which takes the struct itself and not a pointer.
template <>
struct platform::com::remote::InterfaceTable<IZt3dClientsStreamingStatusCb> {
    using Methods = std::tuple<
        Method<&IZt3dClientsStreamingStatusCb::OnClientStreamingUpdate, ByValue<Record<_ZtDeviceStreamingInfo>>>>;
};

// ---- Proxies ------------------------------------------------------------------------------------------

namespace {

// Each method passes its arguments on unchanged, under its entry number in the table above.
// Entries 3 and 4 take the same parameter type, so swapping their numbers would still compile and
// would turn subscribing into unsubscribing.
class CameraProxy final : public remote::InterfaceProxy<IZt3dCamera> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT QueryDeviceNum(int32_t unblockOEMid, int32_t* pNum) override { return Call<0>(unblockOEMid, pNum); }
    HRESULT GetDevice(uint32_t index, int32_t unblockOEMid, IZt3dDevice** device) override {
        return Call<1>(index, unblockOEMid, device);
    }
    HRESULT GetDeviceInfo(uint32_t index, int32_t unblockOEMid, uint32_t clientType,
                          _DeviceBaseInfo* devInfo) override {
        return Call<2>(index, unblockOEMid, clientType, devInfo);
    }
    HRESULT SubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* cb) override { return Call<3>(cb); }
    HRESULT UnsubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* cb) override { return Call<4>(cb); }
};

// Uses entries 0 to 20 of its table. Where neighbours share a signature, as AttachClient and
// DetachClient do, the compiler cannot catch a wrong number.
class DeviceProxy final : public remote::InterfaceProxy<IZt3dDevice> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetDataEnum(int32_t isAdaptive, uint32_t clientPriority, uint32_t clientType,
                        IZt3dDataEnum** ppDataEnum) override {
        return Call<0>(isAdaptive, clientPriority, clientType, ppDataEnum);
    }
    HRESULT AddClient(uint64_t clientId, int32_t isAdaptive, int32_t sync, VARIANT streamsProfileInfo,
                      IZt3dBufferCb* pBufCb, uint32_t clientPriority, uint32_t clientType,
                      IZt3dActiveStream** ppActiveStream) override {
        return Call<1>(clientId, isAdaptive, sync, streamsProfileInfo, pBufCb, clientPriority, clientType,
                       ppActiveStream);
    }
    // The profile set comes before `sync` here, whereas AddClient takes `sync` first.
    HRESULT IsStreamProfileSetValid(VARIANT streamsProfileInfo, int32_t sync, int32_t* isValid) override {
        return Call<2>(streamsProfileInfo, sync, isValid);
    }
    HRESULT SetPowerState(uint64_t clientId, uint32_t streamId, uint32_t state) override {
        return Call<3>(clientId, streamId, state);
    }
    HRESULT QueryPowerState(uint32_t streamId, uint32_t* state) override { return Call<4>(streamId, state); }
    // The four float outputs are told apart by position alone, so their order must stay the same
    // here, in the table and in the interface.
    HRESULT QueryPropertyInfo(int32_t prop, float* min, float* max, float* step, float* def,
                              int32_t* isAuto) override {
        return Call<5>(prop, min, max, step, def, isAuto);
    }
    HRESULT QueryProperty(int32_t prop, float* value) override { return Call<6>(prop, value); }
    HRESULT SetPropertyAuto(int32_t prop, int32_t ifauto, float value) override {
        return Call<7>(prop, ifauto, value);
    }
    HRESULT QueryPropertyAuto(int32_t prop, int32_t* ifauto, float* value) override {
        return Call<8>(prop, ifauto, value);
    }
    HRESULT SetProperty(int32_t prop, float value) override { return Call<9>(prop, value); }
    HRESULT GetSerializedProjectionSize(int32_t* size) override { return Call<10>(size); }
    // Both arguments travel in both directions, so the caller must set `*size` and initialise
    // `*data` before the call; the proxy sends their current values.
    HRESULT GetSerializedProjectionData(int32_t* size, VARIANT* data) override { return Call<11>(size, data); }
    HRESULT GetPlatformCameraSerializedProjectionData(int32_t* size, VARIANT* data, int32_t width, int32_t height,
                                                      int32_t rectified) override {
        return Call<12>(size, data, width, height, rectified);
    }
    HRESULT GetName(uint32_t clientType, BSTR* name) override { return Call<13>(clientType, name); }
    HRESULT GetDeviceInfo(uint32_t clientType, _DeviceBaseInfo* devInfo) override {
        return Call<14>(clientType, devInfo);
    }
    HRESULT SubscribeClientStreamingUpdate(
        IZt3dClientsStreamingStatusCb* deviceDataHandler,
        IZt3dClientStreamingUpdatesSubscription** ppClientStreamingUpdatesSubscription) override {
        return Call<15>(deviceDataHandler, ppClientStreamingUpdatesSubscription);
    }
    HRESULT QueryDeviceStreamingInfo(_ZtDeviceStreamingInfo* info) override { return Call<16>(info); }
    HRESULT QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) override { return Call<17>(info); }
    HRESULT SetPlatformCameraResolution(int32_t rectified, _ZtResolution resolution) override {
        return Call<18>(rectified, resolution);
    }
    HRESULT AttachClient() override { return Call<19>(); }
    HRESULT DetachClient() override { return Call<20>(); }
};

class DataEnumProxy final : public remote::InterfaceProxy<IZt3dDataEnum> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetNext(_ZtProfileInfo* pDataDesc) override { return Call<0>(pDataDesc); }
};

class ActiveStreamProxy final : public remote::InterfaceProxy<IZt3dActiveStream> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Shutdown() override { return Call<0>(); }
};

class BufferProxy final : public remote::InterfaceProxy<IZt3dBuffer> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetContext(int32_t* bufId, int32_t* ctxId, BSTR* ctxName, uint32_t* ctxSize,
                       uint32_t* ctxCount) override {
        return Call<0>(bufId, ctxId, ctxName, ctxSize, ctxCount);
    }
    HRESULT Lock() override { return Call<1>(); }
    HRESULT UnLock() override { return Call<2>(); }
};

// Forwards nothing. It gives a client an object to hold for a subscription that lives in the other
// process.
class SubscriptionProxy final : public remote::InterfaceProxy<IZt3dClientStreamingUpdatesSubscription> {
public:
    using InterfaceProxy::InterfaceProxy;
};

// Calls through this proxy run the opposite way to DeviceProxy's: the callback is handed in
// through AddClient, and the side that received it calls back through here.
class BufferCbProxy final : public remote::InterfaceProxy<IZt3dBufferCb> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnBufferAvailable(IZt3dBuffer* pBuf, _ZtSampleMetaData* pMetaData) override {
        return Call<0>(pBuf, pMetaData);
    }
    HRESULT OnServiceMessage(_Zt3dBufferFlag flag) override { return Call<1>(flag); }
};

class DeviceListChangedProxy final : public remote::InterfaceProxy<IZt3dDeviceListChangedCallback> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnDeviceListChanged() override { return Call<0>(); }
};

class StreamingStatusCbProxy final : public remote::InterfaceProxy<IZt3dClientsStreamingStatusCb> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnClientStreamingUpdate(_ZtDeviceStreamingInfo info) override { return Call<0>(info); }
};

}  // namespace

// A new interface needs three things that must agree: a method table, a proxy class and a line in
// this function.
void RegisterZtServiceMavoProxyStubs() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until it has finished, so each caller returns
    // with all the interfaces registered.
    std::call_once(once, [] {
        // The temporary exists only for what its construction does, and is gone at the end of the
        // statement.
        remote::InterfaceRegistration<IZt3dCamera, CameraProxy>{};
        remote::InterfaceRegistration<IZt3dDevice, DeviceProxy>{};
        remote::InterfaceRegistration<IZt3dDataEnum, DataEnumProxy>{};
        remote::InterfaceRegistration<IZt3dActiveStream, ActiveStreamProxy>{};
        remote::InterfaceRegistration<IZt3dBuffer, BufferProxy>{};
        remote::InterfaceRegistration<IZt3dClientStreamingUpdatesSubscription, SubscriptionProxy>{};
        remote::InterfaceRegistration<IZt3dBufferCb, BufferCbProxy>{};
        remote::InterfaceRegistration<IZt3dDeviceListChangedCallback, DeviceListChangedProxy>{};
        remote::InterfaceRegistration<IZt3dClientsStreamingStatusCb, StreamingStatusCbProxy>{};
    });
}
