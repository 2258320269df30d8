// SAFEARRAY, the CComSafeArray wrapper, and the nested arrays that frame metadata and profile sets
// travel in.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/comsafearray.h"
#include "test_objects.h"

using ATL::CAtlException;
using ATL::CComSafeArray;

namespace {

// The HRESULT a call throws as CAtlException, S_OK when it throws nothing.
template <class F>
HRESULT Thrown(F f) {
    // CAtlException converts to the HRESULT it carries, so callers compare codes directly. Any
    // other exception type passes through this helper.
    try {
        f();
    } catch (const CAtlException& e) {
        return e;
    }
    return S_OK;
}

// Stores the pointer without copying the array. The returned VARIANT then owns it, and
// VariantClear on it destroys the array, so a caller must have given up its own claim first, as
// BytesVariant does with Detach.
VARIANT ArrayVariant(VARTYPE elementType, SAFEARRAY* array) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | elementType;
    v.parray = array;
    return v;
}

// Reads a VT_ARRAY|VT_UI1 VARIANT back into bytes, checking its shape.
std::vector<BYTE> BytesOf(const VARIANT& v) {
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
    // Constructing from a SAFEARRAY* copies the array, so `v` keeps its own, unlocked, and can
    // still be cleared by the caller. A wrong element type makes this constructor throw, since the
    // EXPECT above does not stop the function.
    CComSafeArray<BYTE> bytes(v.parray);
    EXPECT_EQ(bytes.GetLowerBound(), 0);
    std::vector<BYTE> out;
    // The index is signed because an empty array has upper bound -1, in which case the loop body
    // never runs.
    for (LONG i = bytes.GetLowerBound(); i <= bytes.GetUpperBound(); ++i) out.push_back(bytes[i]);
    return out;
}

// A VT_ARRAY|VT_UI1 VARIANT holding `record`.
template <size_t N>
VARIANT BytesVariant(const std::array<BYTE, N>& record) {
    CComSafeArray<BYTE> bytes(static_cast<ULONG>(N));
    // Writes all N bytes through the address of element 0, as the elements are contiguous. N must
    // be at least 1, because an empty array has no element 0.
    std::memcpy(&bytes[0], record.data(), N);
    // Detach gives up the lock and the ownership. Without it the wrapper's destructor would free
    // the array the VARIANT points to.
    return ArrayVariant(VT_UI1, bytes.Detach());
}

// Bytes count up from `seed`, so different seeds give distinguishable records: Record<8>(9) is 9
// to 16, Record<40>(100) is 100 to 139. The cast wraps values past 255.
template <size_t N>
std::array<BYTE, N> Record(BYTE seed) {
    std::array<BYTE, N> r{};
    for (size_t i = 0; i < N; ++i) r[i] = static_cast<BYTE>(seed + i);
    return r;
}

template <size_t N>
std::vector<BYTE> AsVector(const std::array<BYTE, N>& record) {
    return {record.begin(), record.end()};
}

// A VT_ARRAY|VT_VARIANT VARIANT taking over the given element VARIANTs.
VARIANT VariantList(std::vector<VARIANT> elements) {
    CComSafeArray<VARIANT> list(static_cast<ULONG>(elements.size()));
    for (size_t i = 0; i < elements.size(); ++i) {
        // SetAt stores a deep copy, so the original is cleared right after it. An interface goes
        // from one reference to two and back to one, which makes the net effect a transfer. The
        // caller's own VARIANT struct still shows the old pointer and must not be cleared again.
        list.SetAt(static_cast<LONG>(i), elements[i]);
        VariantClear(&elements[i]);
    }
    return ArrayVariant(VT_VARIANT, list.Detach());
}

}  // namespace

TEST(SafeArray, VectorWithALowerBound) {
    // The arguments are lower bound, then count: five elements from -2 end at -2 + 5 - 1 = 2.
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, -2, 5);
    ASSERT_NE(array, nullptr);
    LONG lower = 0, upper = 0;
    EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
    EXPECT_EQ(lower, -2);
    EXPECT_EQ(upper, 2);
    EXPECT_EQ(SafeArrayGetLBound(array, 2, &lower), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetDim(array), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(array), 4u);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);

    for (LONG i = -2; i <= 2; ++i) {
        LONG value = i * 10;
        EXPECT_EQ(SafeArrayPutElement(array, &i, &value), S_OK);
    }
    // The raw pointer counts from zero whatever the lower bound is, so data[0] is index -2 and
    // data[4] is index 2. The access holds a lock, which has to be given back before
    // SafeArrayDestroy can succeed.
    LONG* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)), S_OK);
    EXPECT_EQ(data[0], -20);
    EXPECT_EQ(data[4], 20);
    EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);

    // Valid indexes are -2 to 2, so 3 and -3 each miss by one, at either end.
    LONG index = 3, value = 0;
    EXPECT_EQ(SafeArrayGetElement(array, &index, &value), DISP_E_BADINDEX);
    index = -3;
    EXPECT_EQ(SafeArrayPutElement(array, &index, &value), DISP_E_BADINDEX);
    index = 0;
    EXPECT_EQ(SafeArrayGetElement(array, &index, &value), S_OK);
    EXPECT_EQ(value, 0);
    // A null source is refused for a plain value type. For interface arrays null is itself a
    // value, as ElementsAreCopiedInAndOut shows.
    EXPECT_EQ(SafeArrayPutElement(array, &index, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArray, EmptyArraysHaveAnUpperBoundBelowTheLowerOne) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 0);
    ASSERT_NE(array, nullptr);
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
    // With no elements the upper bound is 0 + 0 - 1 = -1.
    EXPECT_EQ(upper, -1);
    SAFEARRAY* copy = nullptr;
    EXPECT_EQ(SafeArrayCopy(array, &copy), S_OK);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArray, CreationRefusesWhatItCannotHold) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    // Exactly one dimension is accepted here: two and zero both yield null, as do missing bounds.
    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, bounds), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, bounds), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_ARRAY | VT_I4, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0x7FFFFFFF, 2), nullptr);  // upper bound past the index range
    // The largest index itself is usable: one element at 0x7FFFFFFF ends there, while two would
    // need an upper bound of 0x80000000, which a LONG cannot hold.
    SAFEARRAY* last = SafeArrayCreateVector(VT_I4, 0x7FFFFFFF, 1);
    EXPECT_NE(last, nullptr);
    SafeArrayDestroy(last);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, ALockedArrayIsNotDestroyed) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 1);
    ASSERT_NE(array, nullptr);
    LONG index = 0;
    BSTR text = SysAllocString(u"kept");
    ASSERT_EQ(SafeArrayPutElement(array, &index, text), S_OK);
    SysFreeString(text);  // the array holds its own copy

    EXPECT_EQ(SafeArrayLock(array), S_OK);
    EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
    // From here `v` owns the array. The refused clear must leave both type and pointer in place,
    // otherwise the later clear could not free the array and its string.
    VARIANT v = ArrayVariant(VT_BSTR, array);
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_BSTR);  // still owns the array
    EXPECT_EQ(SafeArrayUnlock(array), S_OK);
    // The lock count is already zero, so a surplus unlock is reported instead of going below it.
    EXPECT_EQ(SafeArrayUnlock(array), E_UNEXPECTED);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(SafeArray, ElementsAreCopiedInAndOut) {
    std::atomic<int> destroyed{0};
    auto* object = new TestObject(&destroyed);
    IUnknown* unknown = static_cast<ITestWidget*>(object);

    SAFEARRAY* objects = SafeArrayCreateVector(VT_UNKNOWN, 1, 2);
    ASSERT_NE(objects, nullptr);
    // The lower bound is 1, so this is the first slot, not the second.
    LONG index = 1;
    ASSERT_EQ(SafeArrayPutElement(objects, &index, unknown), S_OK);
    // The object starts with one reference, held by this test, and the array adds its own.
    EXPECT_EQ(RefCount(unknown), 2u);
    IUnknown* fetched = nullptr;
    ASSERT_EQ(SafeArrayGetElement(objects, &index, &fetched), S_OK);
    EXPECT_EQ(fetched, unknown);
    EXPECT_EQ(RefCount(unknown), 3u);
    fetched->Release();
    ASSERT_EQ(SafeArrayPutElement(objects, &index, nullptr), S_OK);  // gives the old one back
    EXPECT_EQ(RefCount(unknown), 1u);
    ASSERT_EQ(SafeArrayPutElement(objects, &index, unknown), S_OK);

    SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 1);
    index = 0;
    BSTR text = SysAllocString(u"frame");
    ASSERT_EQ(SafeArrayPutElement(texts, &index, text), S_OK);
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(texts, &index, &out), S_OK);
    EXPECT_NE(out, text);
    EXPECT_EQ(std::u16string(out), u"frame");
    SysFreeString(out);
    SysFreeString(text);

    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_UNKNOWN;
    // Borrows the pointer without AddRef, so `element` must not be cleared. The array takes its
    // own reference, bringing the count to 3: test, `objects` and `variants`.
    element.punkVal = unknown;
    ASSERT_EQ(SafeArrayPutElement(variants, &index, &element), S_OK);
    EXPECT_EQ(RefCount(unknown), 3u);
    // Left uninitialised on purpose of use as pure output: SafeArrayGetElement overwrites it and
    // does not clear old contents. The result carries its own reference and needs the VariantClear
    // below.
    VARIANT got;
    ASSERT_EQ(SafeArrayGetElement(variants, &index, &got), S_OK);
    EXPECT_EQ(got.vt, VT_UNKNOWN);
    EXPECT_EQ(RefCount(unknown), 4u);
    VariantClear(&got);

    // A copy holds references of its own; destroying every array gives them all back.
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(objects, &copy), S_OK);
    EXPECT_EQ(RefCount(unknown), 4u);
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(copy, &vt);
    EXPECT_EQ(vt, VT_UNKNOWN);
    // `objects`, `variants` and `copy` each hold one reference, so the count falls from 4 to the
    // test's own 1.
    for (SAFEARRAY* array : {objects, texts, variants, copy}) EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    EXPECT_EQ(RefCount(unknown), 1u);
    unknown->Release();
    EXPECT_EQ(destroyed.load(), 1);
}

// The frame metadata shapes: planes is VT_ARRAY|VT_VARIANT of 40-byte VT_ARRAY|VT_UI1 records,
// frameProperties VT_ARRAY|VT_VARIANT of lists of 8-byte records; a copy of each reads back the same
// bytes and every array is freed by the clears.
TEST(SafeArray, NestedFrameMetadataRoundTrips) {
    VARIANT planes = VariantList({BytesVariant(Record<40>(0)), BytesVariant(Record<40>(100))});
    VARIANT properties =
        VariantList({VariantList({BytesVariant(Record<8>(1)), BytesVariant(Record<8>(9))}), VariantList({})});

    VARIANT planesCopy, propertiesCopy;
    VariantInit(&planesCopy);
    VariantInit(&propertiesCopy);
    ASSERT_EQ(VariantCopy(&planesCopy, &planes), S_OK);
    ASSERT_EQ(VariantCopy(&propertiesCopy, &properties), S_OK);
    // Clearing the sources before reading means a copy that shared inner arrays would be caught by
    // the checks below.
    ASSERT_EQ(VariantClear(&planes), S_OK);  // the copies stand alone
    ASSERT_EQ(VariantClear(&properties), S_OK);

    ASSERT_EQ(planesCopy.vt, VT_ARRAY | VT_VARIANT);
    // The wrappers in this test lock copies of their own, which is why the two clears at the end
    // succeed while they are still in scope.
    CComSafeArray<VARIANT> planeList(planesCopy.parray);
    ASSERT_EQ(planeList.GetCount(), 2u);
    EXPECT_EQ(BytesOf(planeList[0]), AsVector(Record<40>(0)));
    EXPECT_EQ(BytesOf(planeList[1]), AsVector(Record<40>(100)));

    ASSERT_EQ(propertiesCopy.vt, VT_ARRAY | VT_VARIANT);
    CComSafeArray<VARIANT> groups(propertiesCopy.parray);
    ASSERT_EQ(groups.GetCount(), 2u);
    ASSERT_EQ(groups[0].vt, VT_ARRAY | VT_VARIANT);
    CComSafeArray<VARIANT> first(groups[0].parray);
    ASSERT_EQ(first.GetCount(), 2u);
    EXPECT_EQ(BytesOf(first[1]), AsVector(Record<8>(9)));
    // An empty inner list survives the copy as a real array with count 0, not as an empty VARIANT.
    CComSafeArray<VARIANT> second(groups[1].parray);
    EXPECT_EQ(second.GetCount(), 0u);

    EXPECT_EQ(VariantClear(&planesCopy), S_OK);
    EXPECT_EQ(VariantClear(&propertiesCopy), S_OK);
}

TEST(SafeArray, NestedInterfacesAreReleasedByTheOuterClear) {
    std::atomic<int> destroyed{0};
    VARIANT held;
    VariantInit(&held);
    held.vt = VT_UNKNOWN;
    // The new object's single reference goes straight into `held`, and VariantList moves it
    // through two levels of nesting. Afterwards the outer VARIANT is the only owner.
    held.punkVal = static_cast<ITestWidget*>(new TestObject(&destroyed));
    VARIANT outer = VariantList({VariantList({held})});  // takes over `held`
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &outer), S_OK);
    EXPECT_EQ(VariantClear(&outer), S_OK);
    // The deep copy added a reference to the innermost object, so clearing `outer` alone must not
    // destroy it.
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ComSafeArray, HoldsItsArrayLockedAndHandsItOverUnlocked) {
    // The wrapper takes count, then lower bound, the reverse of SafeArrayCreateVector: three
    // elements from 1 give indexes 1 to 3.
    CComSafeArray<LONG> values(3, 1);
    EXPECT_EQ(values.GetCount(), 3u);
    EXPECT_EQ(values.GetLowerBound(), 1);
    EXPECT_EQ(values.GetUpperBound(), 3);
    values[1] = 10;
    values.SetAt(3, 30);
    EXPECT_EQ(values.m_psa->cLocks, 1u);
    // The wrapper's one lock makes a direct destroy fail, so the array cannot be freed behind its
    // back.
    EXPECT_EQ(SafeArrayDestroy(values.m_psa), DISP_E_ARRAYISLOCKED);

    CComSafeArray<LONG> copy(values);
    EXPECT_NE(copy.m_psa, values.m_psa);
    EXPECT_EQ(copy[3], 30);

    SAFEARRAY* detached = values.Detach();
    EXPECT_EQ(values.m_psa, nullptr);
    EXPECT_EQ(detached->cLocks, 0u);
    CComSafeArray<LONG> again;
    // Attach takes over this same array without copying, so `again` now frees it. Between Detach
    // and Attach the test is the owner.
    again.Attach(detached);
    EXPECT_EQ(again[1], 10);
}

TEST(ComSafeArray, FailuresThrowTheirCodes) {
    CComSafeArray<BYTE> bytes(4);
    EXPECT_EQ(Thrown([&] { bytes.GetAt(4); }), DISP_E_BADINDEX);
    EXPECT_EQ(Thrown([&] { bytes.SetAt(-1, 0); }), DISP_E_BADINDEX);

    // The wrong element type is refused and stays the caller's.
    SAFEARRAY* longs = SafeArrayCreateVector(VT_I4, 0, 1);
    CComSafeArray<BYTE> other;
    EXPECT_EQ(Thrown([&] { other.Attach(longs); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([&] { CComSafeArray<BYTE> copied(longs); }), E_INVALIDARG);
    // Succeeds only if the refused Attach and the refused copy left no lock on the array.
    EXPECT_EQ(SafeArrayDestroy(longs), S_OK);

    // Ten elements from 0x7FFFFFFF run past the index range, so no array can be created, and the
    // wrapper reports that as E_OUTOFMEMORY.
    EXPECT_EQ(Thrown([] { CComSafeArray<LONG> tooFar(10, 0x7FFFFFFF); }), E_OUTOFMEMORY);
    EXPECT_EQ(Thrown([] { CComSafeArray<LONG> empty; empty.GetLowerBound(); }), E_UNEXPECTED);

    // Someone else's lock keeps the array with the wrapper.
    ASSERT_EQ(SafeArrayLock(bytes.m_psa), S_OK);
    EXPECT_EQ(Thrown([&] { bytes.Destroy(); }), DISP_E_ARRAYISLOCKED);
    EXPECT_NE(bytes.m_psa, nullptr);
    ASSERT_EQ(SafeArrayUnlock(bytes.m_psa), S_OK);
    // With the extra lock gone the same call succeeds, so a failed Destroy can be retried. Success
    // resets m_psa to null.
    EXPECT_EQ(Thrown([&] { bytes.Destroy(); }), S_OK);
    EXPECT_EQ(bytes.m_psa, nullptr);
}

TEST(ComSafeArray, StringsAreCopiedOrTakenOver) {
    CComSafeArray<BSTR> texts(2);
    BSTR mine = SysAllocString(u"copy");
    texts.SetAt(0, mine);
    EXPECT_NE(texts[0], mine);
    SysFreeString(mine);
    // Passing false hands the string itself to the array, so the test does not free it. By default
    // SetAt copies, and the caller keeps its string, as with `mine`.
    texts.SetAt(1, SysAllocString(u"taken"), false);
    EXPECT_EQ(std::u16string(texts[1]), u"taken");
    texts.SetAt(1, nullptr);  // frees the old string
    EXPECT_EQ(texts[1], nullptr);
}
