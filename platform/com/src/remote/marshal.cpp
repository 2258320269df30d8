// Values on the wire: scalars, records, BSTRs, VARIANTs with nested SAFEARRAYs, interface pointers and
// descriptors. Everything read from a peer is checked before it becomes a COM value.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "oleauto_internal.h"
#include "remote/internal.h"

namespace platform::com::remote {

namespace {

// Element types that cross as raw bytes: the fixed-size ones.
size_t FixedSize(VARTYPE vt) { return platform::com::detail::FixedElementSize(vt); }

// Keep this list in step with IntegerOf and SetInteger. A type added only here would be sent as 0
// and then refused by SetInteger.
bool IsInteger(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
        case VT_I8:
        case VT_UI8:
            return true;
        default:
            return false;
    }
}

// Widens to the single 64-bit form used on the wire. Unsigned 32-bit values stay positive, so
// 4294967295 arrives at SetInteger's range check unchanged.
int64_t IntegerOf(const VARIANT& v) {
    switch (v.vt) {
        case VT_I1:
            return v.cVal;
        case VT_UI1:
            return v.bVal;
        case VT_I2:
            return v.iVal;
        case VT_UI2:
            return v.uiVal;
        case VT_BOOL:
            return v.boolVal;
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
            return v.lVal;
        case VT_UI4:
        case VT_UINT:
            return v.ulVal;
        case VT_I8:
            return v.llVal;
        case VT_UI8:
            // The cast keeps the bits: the largest value, 2^64 - 1, travels as -1, and the cast in
            // SetInteger turns it back.
            return static_cast<int64_t>(v.ullVal);
        default:
            return 0;
    }
}

// False when `value` does not fit the type (a peer's mistake).
bool SetInteger(VARIANT* v, VARTYPE vt, int64_t value) {
    // The range is checked at 64 bits, before narrowing. Without that, 300 sent as VT_UI1 would
    // silently become 44.
    auto in = [&](int64_t lo, int64_t hi) { return value >= lo && value <= hi; };
    switch (vt) {
        case VT_I1:
            if (!in(-128, 127)) return false;
            v->cVal = static_cast<CHAR>(value);
            break;
        case VT_UI1:
            if (!in(0, 255)) return false;
            v->bVal = static_cast<BYTE>(value);
            break;
        case VT_I2:
            if (!in(-32768, 32767)) return false;
            v->iVal = static_cast<SHORT>(value);
            break;
        case VT_BOOL:
            // Just the two COM values, -1 and 0, are accepted; a 1 is refused.
            if (value != VARIANT_TRUE && value != VARIANT_FALSE) return false;
            v->boolVal = static_cast<VARIANT_BOOL>(value);
            break;
        case VT_UI2:
            if (!in(0, 65535)) return false;
            v->uiVal = static_cast<USHORT>(value);
            break;
        case VT_I4:
        case VT_INT:
        // Error codes cross as signed numbers, because IntegerOf reads lVal: 0x80004005 travels as
        // -2147467259 and fits this range.
        case VT_ERROR:
            if (!in(INT32_MIN, INT32_MAX)) return false;
            v->lVal = static_cast<LONG>(value);
            break;
        case VT_UI4:
        case VT_UINT:
            if (!in(0, UINT32_MAX)) return false;
            v->ulVal = static_cast<ULONG>(value);
            break;
        case VT_I8:
            v->llVal = value;
            break;
        case VT_UI8:
            v->ullVal = static_cast<ULONGLONG>(value);
            break;
        default:
            return false;
    }
    // Set last, so a refused value leaves the type as it was.
    v->vt = vt;
    return true;
}

// The flag keeps a null BSTR distinct from an empty one. The length comes from SysStringLen, so
// embedded NULs survive; three units give six bytes.
void EncodeBstr(wire::Bstr::Builder b, BSTR s) {
    b.setIsNull(s == nullptr);
    if (s) b.setUnits(kj::arrayPtr(reinterpret_cast<const kj::byte*>(s), size_t{SysStringLen(s)} * 2));
}

// On success the caller owns the string; on failure `*out` is null.
HRESULT DecodeBstr(wire::Bstr::Reader r, BSTR* out) {
    *out = nullptr;
    auto units = r.getUnits();
    // A null string that still carries bytes contradicts itself and is refused.
    if (r.getIsNull()) return units.size() == 0 ? S_OK : RPC_X_BAD_STUB_DATA;
    // Units are two bytes each. An odd size would be rounded down in the allocation below, and the
    // memcpy would then copy one byte more than was counted.
    if (units.size() % 2 != 0) return RPC_X_BAD_STUB_DATA;
    BSTR s = SysAllocStringLen(nullptr, static_cast<UINT>(units.size() / 2));
    if (!s) return E_OUTOFMEMORY;
    std::memcpy(s, units.begin(), units.size());
    *out = s;
    return S_OK;
}

// PutVariant starts at depth 0 and each nested array adds 1. On failure the builder may be partly
// filled, so the message must not be used.
HRESULT EncodeVariant(wire::Variant::Builder b, const VARIANT& v, int depth) {
    if (depth > kMaxVariantDepth) return DISP_E_BADVARTYPE;
    // A by-reference value is a pointer into this process's memory, which means nothing to the
    // peer.
    if (v.vt & VT_BYREF) return DISP_E_BADVARTYPE;
    b.setVt(v.vt);
    if (v.vt & VT_ARRAY) {
        const VARTYPE elem = v.vt & VT_TYPEMASK;
        // Nothing but the array flag and the element type may be set, so VT_VECTOR, for example,
        // is refused.
        if ((v.vt & ~(VT_ARRAY | VT_TYPEMASK)) != 0) return DISP_E_BADVARTYPE;
        SAFEARRAY* psa = v.parray;
        if (!psa || psa->cDims != 1) return DISP_E_BADVARTYPE;
        VARTYPE actual = 0;
        // The element type decides how the data is read below. If the array really held another
        // type, its elements would be read with the wrong size or as the wrong kind of pointer.
        if (FAILED(SafeArrayGetVartype(psa, &actual)) || actual != elem) return DISP_E_BADVARTYPE;
        const ULONG count = psa->rgsabound[0].cElements;
        auto array = b.initArray();
        array.setLbound(psa->rgsabound[0].lLbound);
        void* data = nullptr;
        // This locks the array. From here on errors go into `hr` instead of returning, so that the
        // unlock below is reached.
        HRESULT hr = SafeArrayAccessData(psa, &data);
        if (FAILED(hr)) return hr;
        if (elem == VT_VARIANT) {
            auto items = array.initVariants(count);
            for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i)
                hr = EncodeVariant(items[i], static_cast<const VARIANT*>(data)[i], depth + 1);
        } else if (elem == VT_BSTR) {
            auto items = array.initBstrs(count);
            for (ULONG i = 0; i < count; ++i) EncodeBstr(items[i], static_cast<BSTR*>(data)[i]);
        } else if (size_t size = FixedSize(elem)) {
            // Fixed-size elements go as one block: three VT_I4 elements make 12 bytes. The
            // receiver works out the count from the size.
            array.setRaw(kj::arrayPtr(static_cast<const kj::byte*>(data), size * count));
        } else {
            hr = DISP_E_BADVARTYPE;
        }
        SafeArrayUnaccessData(psa);
        return hr;
    }
    switch (v.vt) {
        case VT_EMPTY:
        // Neither type has a value; the vt written above tells them apart.
        case VT_NULL:
            b.setEmpty();
            return S_OK;
        // Widening a float to double is exact, so narrowing it on the other side gives the same
        // number.
        case VT_R4:
            b.setReal(v.fltVal);
            return S_OK;
        case VT_R8:
            b.setReal(v.dblVal);
            return S_OK;
        case VT_BSTR:
            EncodeBstr(b.initBstr(), v.bstrVal);
            return S_OK;
        default:
            if (!IsInteger(v.vt)) return DISP_E_BADVARTYPE;
            b.setInteger(IntegerOf(v));
            return S_OK;
    }
}

// Declared ahead because the two functions call each other: a variant may hold an array, whose
// elements may be variants.
HRESULT DecodeArray(wire::Variant::Reader r, VARIANT* out, int depth);

HRESULT DecodeVariant(wire::Variant::Reader r, VARIANT* out, int depth) {
    // Done before any check, so that a failure leaves an empty variant that can be cleared.
    // Previous contents are overwritten, not released.
    VariantInit(out);
    // The same limit as in EncodeVariant. Here it bounds the recursion that a peer's nesting can
    // cause.
    if (depth > kMaxVariantDepth) return RPC_X_BAD_STUB_DATA;
    const VARTYPE vt = r.getVt();
    if (vt & VT_ARRAY) return DecodeArray(r, out, depth);
    // The peer sends the type and the union member separately, so each case checks that the two
    // agree before storing a value.
    switch (r.which()) {
        case wire::Variant::EMPTY:
            if (vt != VT_EMPTY && vt != VT_NULL) return RPC_X_BAD_STUB_DATA;
            out->vt = vt;
            return S_OK;
        case wire::Variant::REAL:
            if (vt == VT_R4) {
                out->fltVal = static_cast<FLOAT>(r.getReal());
            } else if (vt == VT_R8) {
                out->dblVal = r.getReal();
            } else {
                return RPC_X_BAD_STUB_DATA;
            }
            out->vt = vt;
            return S_OK;
        case wire::Variant::INTEGER:
            if (!SetInteger(out, vt, r.getInteger())) {
                VariantInit(out);
                return RPC_X_BAD_STUB_DATA;
            }
            return S_OK;
        case wire::Variant::BSTR: {
            if (vt != VT_BSTR) return RPC_X_BAD_STUB_DATA;
            BSTR s = nullptr;
            HRESULT hr = DecodeBstr(r.getBstr(), &s);
            // `out` is still VT_EMPTY here, so there is no half-set string to free.
            if (FAILED(hr)) return hr;
            out->vt = VT_BSTR;
            out->bstrVal = s;
            return S_OK;
        }
        default:
            return RPC_X_BAD_STUB_DATA;
    }
}

HRESULT DecodeArray(wire::Variant::Reader r, VARIANT* out, int depth) {
    const VARTYPE vt = r.getVt();
    const VARTYPE elem = vt & VT_TYPEMASK;
    if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) != 0 || r.which() != wire::Variant::ARRAY)
        return RPC_X_BAD_STUB_DATA;
    auto array = r.getArray();
    size_t count = 0;
    const size_t fixed = FixedSize(elem);
    switch (array.which()) {
        case wire::SafeArray::RAW:
            // Testing `fixed` first also keeps the remainder from dividing by zero. For VT_I4, 12
            // bytes give three elements, and 10 bytes are refused.
            if (!fixed || array.getRaw().size() % fixed != 0) return RPC_X_BAD_STUB_DATA;
            count = array.getRaw().size() / fixed;
            break;
        case wire::SafeArray::VARIANTS:
            if (elem != VT_VARIANT) return RPC_X_BAD_STUB_DATA;
            count = array.getVariants().size();
            break;
        case wire::SafeArray::BSTRS:
            if (elem != VT_BSTR) return RPC_X_BAD_STUB_DATA;
            count = array.getBstrs().size();
            break;
        default:
            return RPC_X_BAD_STUB_DATA;
    }
    SAFEARRAY* psa = SafeArrayCreateVector(elem, array.getLbound(), static_cast<ULONG>(count));
    if (!psa) return RPC_X_BAD_STUB_DATA;  // a bound range past the index range
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(psa, &data);
    if (SUCCEEDED(hr)) {
        if (fixed) {
            // An empty block is skipped, as memcpy must not get null pointers even for zero bytes.
            if (count) std::memcpy(data, array.getRaw().begin(), count * fixed);
        } else if (elem == VT_VARIANT) {
            auto items = array.getVariants();
            // Each element is decoded straight into the array's storage, so the array owns it from
            // then on. The loop stops at the first bad element.
            for (size_t i = 0; i < count && SUCCEEDED(hr); ++i)
                hr = DecodeVariant(items[i], &static_cast<VARIANT*>(data)[i], depth + 1);
        } else {
            auto items = array.getBstrs();
            for (size_t i = 0; i < count && SUCCEEDED(hr); ++i)
                hr = DecodeBstr(items[i], &static_cast<BSTR*>(data)[i]);
        }
        // The unlock has to come before SafeArrayDestroy, which refuses a locked array.
        SafeArrayUnaccessData(psa);
    }
    if (FAILED(hr)) {
        // Destroying the array also frees the strings and nested values decoded before the
        // failure.
        SafeArrayDestroy(psa);
        return hr;
    }
    // `out` gets the array only on success, so it never refers to a destroyed one.
    out->vt = vt;
    out->parray = psa;
    return S_OK;
}

}  // namespace

// The reset to -1 makes a second call harmless.
void Fd::Free(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Releases what the writer gathered: the references PutInterface added and the duplicates PutFd
// made. The caller's own references and descriptors are not affected.
OutgoingSide::~OutgoingSide() {
    for (IUnknown* p : objects)
        if (p) p->Release();
    for (int fd : fds) ::close(fd);
}

// A slot of -1 is a descriptor that GetFd has handed to its caller, who now closes it.
IncomingSide::~IncomingSide() {
    for (Entry& e : objects) {
        if (e.local) e.local->Release();
        if (e.remote) e.remote->Release();
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// ---- Writer ---------------------------------------------------------------------------------------------

wire::Value::Builder CapnWriter::Next() {
    // The templates write exactly as many values as the table counts.
    KJ_REQUIRE(next_ < items_.size(), "more values than the method declares");
    return items_[next_++];
}

void CapnWriter::PutI32(int32_t v) { Next().setI32(v); }
void CapnWriter::PutU32(uint32_t v) { Next().setU32(v); }
void CapnWriter::PutU64(uint64_t v) { Next().setU64(v); }
void CapnWriter::PutF32(float v) { Next().setF32(v); }
void CapnWriter::PutEnum16(uint16_t v) { Next().setEnum16(v); }
// The bytes go as they lie in memory, so both sides need the same layout and byte order. GetRecord
// can check only the size.
void CapnWriter::PutRecord(const void* data, size_t size) {
    Next().setRecord(kj::arrayPtr(static_cast<const kj::byte*>(data), size));
}
void CapnWriter::PutBstr(BSTR v) { EncodeBstr(Next().initBstr(), v); }
HRESULT CapnWriter::PutVariant(const VARIANT& v) { return EncodeVariant(Next().initVariant(), v, 0); }

// The message value is just an index into `side_.objects`: 0 for the first object, -1 for null. A
// pointer passed twice gets two entries, each with its own reference.
HRESULT CapnWriter::PutInterface(IUnknown* p) {
    auto value = Next();
    if (!p) {
        value.setCap(-1);
        return S_OK;
    }
    // This reference keeps the object alive until ~OutgoingSide, even if the caller releases its
    // own meanwhile.
    p->AddRef();
    side_.objects.push_back(p);
    value.setCap(static_cast<int32_t>(side_.objects.size() - 1));
    return S_OK;
}

HRESULT CapnWriter::PutFd(int fd) {
    if (fd == -1) {  // an [out] descriptor left unset, as a failing method leaves it
        Next().setFd(-1);
        return S_OK;
    }
    // Tested before the duplication, so a refusal leaves no extra descriptor open. A failing PutFd
    // writes no value, so the message is one short.
    if (side_.fds.size() >= kMaxFdsPerMessage) return E_INVALIDARG;
    // The message owns a duplicate, so the caller may close its own descriptor right away. The
    // duplicate is not inherited across exec. A closed or otherwise invalid number fails here and
    // becomes E_HANDLE.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return E_HANDLE;
    side_.fds.push_back(copy);
    Next().setFd(static_cast<int32_t>(side_.fds.size() - 1));
    return S_OK;
}

// ---- Reader ---------------------------------------------------------------------------------------------

bool CapnReader::Next(wire::Value::Which which, wire::Value::Reader* out) {
    // Too few values is the peer's mistake, so it is reported as false, whereas the writer's
    // overrun is a failed KJ_REQUIRE.
    if (next_ >= items_.size()) return false;
    *out = items_[next_++];
    // A value of the wrong kind is consumed all the same, so a caller cannot try it again as
    // another kind.
    return out->which() == which;
}

// The scalar getters share this shape: a missing value or one of another kind gives
// RPC_X_BAD_STUB_DATA and leaves `*v` untouched.
HRESULT CapnReader::GetI32(int32_t* v) {
    wire::Value::Reader r;
    if (!Next(wire::Value::I32, &r)) return RPC_X_BAD_STUB_DATA;
    *v = r.getI32();
    return S_OK;
}
HRESULT CapnReader::GetU32(uint32_t* v) {
    wire::Value::Reader r;
    if (!Next(wire::Value::U32, &r)) return RPC_X_BAD_STUB_DATA;
    *v = r.getU32();
    return S_OK;
}
HRESULT CapnReader::GetU64(uint64_t* v) {
    wire::Value::Reader r;
    if (!Next(wire::Value::U64, &r)) return RPC_X_BAD_STUB_DATA;
    *v = r.getU64();
    return S_OK;
}
HRESULT CapnReader::GetF32(float* v) {
    wire::Value::Reader r;
    if (!Next(wire::Value::F32, &r)) return RPC_X_BAD_STUB_DATA;
    *v = r.getF32();
    return S_OK;
}
HRESULT CapnReader::GetEnum16(uint16_t* v) {
    wire::Value::Reader r;
    if (!Next(wire::Value::ENUM16, &r)) return RPC_X_BAD_STUB_DATA;
    *v = r.getEnum16();
    return S_OK;
}
HRESULT CapnReader::GetRecord(void* data, size_t size) {
    wire::Value::Reader r;
    if (!Next(wire::Value::RECORD, &r)) return RPC_X_BAD_STUB_DATA;
    auto bytes = r.getRecord();
    // The size must match exactly: a longer record would overrun `data`, and a shorter one would
    // make the memcpy read past the message's bytes.
    if (bytes.size() != size) return RPC_X_BAD_STUB_DATA;
    std::memcpy(data, bytes.begin(), size);
    return S_OK;
}
HRESULT CapnReader::GetBstr(BSTR* v) {
    *v = nullptr;
    wire::Value::Reader r;
    if (!Next(wire::Value::BSTR, &r)) return RPC_X_BAD_STUB_DATA;
    return DecodeBstr(r.getBstr(), v);
}
HRESULT CapnReader::GetVariant(VARIANT* v) {
    VariantInit(v);
    wire::Value::Reader r;
    if (!Next(wire::Value::VARIANT, &r)) return RPC_X_BAD_STUB_DATA;
    HRESULT hr = DecodeVariant(r.getVariant(), v, 0);
    // Any failure hands back an empty variant, so the caller can clear it without checking the
    // result first.
    if (FAILED(hr)) {
        VariantClear(v);
        VariantInit(v);
    }
    return hr;
}

HRESULT CapnReader::GetInterface(REFIID riid, void** ppv) {
    *ppv = nullptr;
    wire::Value::Reader r;
    if (!Next(wire::Value::CAP, &r)) return RPC_X_BAD_STUB_DATA;
    const int32_t index = r.getCap();
    // A null interface is a valid value: S_OK with `*ppv` null. Callers must test the pointer as
    // well as the result.
    if (index == -1) return S_OK;
    if (index < 0 || static_cast<size_t>(index) >= side_.objects.size()) return RPC_X_BAD_STUB_DATA;
    const IncomingSide::Entry& e = side_.objects[index];
    // The entry refers to an object in this process, so the caller gets the object's own interface
    // instead of a proxy. The entry keeps its own reference until ~IncomingSide.
    if (e.local) return e.local->QueryInterface(riid, ppv);
    if (e.remote) return e.remote->GetInterfaceProxy(riid, ppv);
    return S_OK;  // the peer sent a null capability
}

HRESULT CapnReader::GetFd(int* fd) {
    *fd = -1;
    wire::Value::Reader r;
    if (!Next(wire::Value::FD, &r)) return RPC_X_BAD_STUB_DATA;
    const int32_t index = r.getFd();
    if (index == -1) return S_OK;  // no descriptor
    // The last test catches a descriptor that was already taken: if two values name the same
    // index, the second is refused, so one descriptor never gets two owners.
    if (index < 0 || static_cast<size_t>(index) >= side_.fds.size() || side_.fds[index] < 0)
        return RPC_X_BAD_STUB_DATA;
    *fd = side_.fds[index];
    // Ownership passes to the caller here. Without the -1, ~IncomingSide would close the
    // descriptor under the caller.
    side_.fds[index] = -1;
    return S_OK;
}

}  // namespace platform::com::remote
