// BSTR and VARIANT.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/oleauto.h"
#include "test_objects.h"

// SysStringLen counts char16_t units and SysStringByteLen counts bytes, so the six letters of
// "camera" give 6 and 12. Neither figure includes the terminator, which is read separately at
// index 6.
TEST(Bstr, CarriesItsLengthAndAZeroAfterIt) {
    BSTR text = SysAllocString(u"camera");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 6u);
    EXPECT_EQ(SysStringByteLen(text), 12u);
    EXPECT_EQ(std::u16string(text), u"camera");
    EXPECT_EQ(text[6], u'\0');
    SysFreeString(text);

    // Embedded zeros count; a null source gives zero characters.
    const char16_t withZero[] = {u'a', u'\0', u'b'};
    // The length is passed because a scan for the terminator would stop after the first letter.
    // The comparison below names the length again for the same reason.
    BSTR counted = SysAllocStringLen(withZero, 3);
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(SysStringLen(counted), 3u);
    EXPECT_EQ(std::u16string(counted, 3), std::u16string(withZero, 3));
    SysFreeString(counted);
    BSTR blank = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(SysStringLen(blank), 4u);
    // Five characters are compared, not four: the counted zeros and the terminator behind them.
    EXPECT_EQ(std::u16string(blank, 5), std::u16string(5, u'\0'));
    SysFreeString(blank);

    // An empty string is a real allocation of length 0 that has to be freed, unlike the null that
    // a null source gives.
    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
}

TEST(Bstr, NullIsEmptyAndTooLongIsRefused) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // At two bytes each, 0x7FFFFFFF characters take 0xFFFFFFFE bytes. Two more for the terminator
    // would wrap a 32-bit size to 0, so the request has to fail instead of giving a tiny block.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFFu), nullptr);
}

TEST(TaskMemory, AllocatesAndFrees) {
    void* block = CoTaskMemAlloc(64);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAB, 64);
    CoTaskMemFree(block);
    // A request for zero bytes still gives a pointer, so a caller can read null as failure.
    void* none = CoTaskMemAlloc(0);
    EXPECT_NE(none, nullptr);
    CoTaskMemFree(none);
    CoTaskMemFree(nullptr);
}

TEST(Variant, ScalarsCopyByValue) {
    // A row's set writes the union member that belongs to vt, and same reads that member back from
    // the copy. The lambdas capture nothing, so they convert to plain function pointers.
    struct Case {
        VARTYPE vt;
        void (*set)(VARIANT&);
        bool (*same)(const VARIANT&);
    };
    // The wide values expose a copy that moves too little: the low 32 bits of -(1ll << 40) are all
    // zero, so half a copy would read as 0. VT_EMPTY has no value to compare, so only its vt is
    // checked.
    const Case cases[] = {
        {VT_EMPTY, [](VARIANT&) {}, [](const VARIANT&) { return true; }},
        {VT_I4, [](VARIANT& v) { v.lVal = -7; }, [](const VARIANT& v) { return v.lVal == -7; }},
        {VT_UI4, [](VARIANT& v) { v.ulVal = 0xFFFFFFFEu; }, [](const VARIANT& v) { return v.ulVal == 0xFFFFFFFEu; }},
        {VT_I8, [](VARIANT& v) { v.llVal = -(1ll << 40); }, [](const VARIANT& v) { return v.llVal == -(1ll << 40); }},
        {VT_UI8, [](VARIANT& v) { v.ullVal = ~0ull; }, [](const VARIANT& v) { return v.ullVal == ~0ull; }},
        {VT_R4, [](VARIANT& v) { v.fltVal = 1.5f; }, [](const VARIANT& v) { return v.fltVal == 1.5f; }},
        {VT_R8, [](VARIANT& v) { v.dblVal = -2.25; }, [](const VARIANT& v) { return v.dblVal == -2.25; }},
        {VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }, [](const VARIANT& v) { return v.boolVal == VARIANT_TRUE; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vt);
        VARIANT source;
        VariantInit(&source);
        source.vt = c.vt;
        c.set(source);
        VARIANT copy;
        VariantInit(&copy);
        ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
        EXPECT_EQ(copy.vt, c.vt);
        EXPECT_TRUE(c.same(copy));
        EXPECT_EQ(VariantClear(&copy), S_OK);
        EXPECT_EQ(copy.vt, VT_EMPTY);
        EXPECT_EQ(VariantClear(&source), S_OK);
    }
}

TEST(Variant, OwnedValuesAreDuplicatedAndFreed) {
    // A string: the copy is a new BSTR of the same length.
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    const char16_t raw[] = {u'x', u'\0', u'y'};
    text.bstrVal = SysAllocStringLen(raw, 3);
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    // The pointers must differ because each VARIANT frees its own string. A shared one would be
    // freed twice.
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(SysStringLen(copy.bstrVal), 3u);
    EXPECT_EQ(std::u16string(copy.bstrVal, 3), std::u16string(raw, 3));

    // An interface: the copy takes a reference, clearing gives it back. Copying over a value frees it.
    std::atomic<int> destroyed{0};
    VARIANT object;
    VariantInit(&object);
    object.vt = VT_UNKNOWN;
    // The new object's first reference belongs to this VARIANT. Nothing else releases it, so
    // clearing the VARIANT at the end is what destroys the object.
    object.punkVal = static_cast<ITestWidget*>(new TestObject(&destroyed));
    ASSERT_EQ(VariantCopy(&copy, &object), S_OK);  // frees the string copy
    EXPECT_EQ(copy.punkVal, object.punkVal);
    // One reference is held by the source and one by the copy, so clearing the copy must bring the
    // count back to 1.
    EXPECT_EQ(RefCount(object.punkVal), 2u);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(RefCount(object.punkVal), 1u);
    EXPECT_EQ(VariantClear(&object), S_OK);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(VariantClear(&text), S_OK);

    // A null string or interface copies as null.
    VARIANT nulls;
    VariantInit(&nulls);
    // No pointer is assigned for either type, so the null comes from VariantInit, which has to
    // zero the value as well as vt.
    nulls.vt = VT_BSTR;
    ASSERT_EQ(VariantCopy(&copy, &nulls), S_OK);
    EXPECT_EQ(copy.bstrVal, nullptr);
    nulls.vt = VT_UNKNOWN;
    ASSERT_EQ(VariantCopy(&copy, &nulls), S_OK);
    EXPECT_EQ(copy.punkVal, nullptr);
    EXPECT_EQ(VariantClear(&copy), S_OK);
}

TEST(Variant, ByReferenceOwnsNothing) {
    LONG value = 5;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    // The VARIANT borrows the address of a local. Clearing it, or its copy, must neither free that
    // address nor write through it.
    ref.plVal = &value;
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &ref), S_OK);
    EXPECT_EQ(copy.plVal, &value);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(VariantClear(&ref), S_OK);
    EXPECT_EQ(value, 5);
}

TEST(Variant, BadTypesAreRefusedAndLeaveBothSides) {
    // VT_VARIANT appears here without the by-reference or array flag it needs, and VT_EMPTY with
    // flags it cannot take.
    const VARTYPE bad[] = {VT_VARIANT, 0x1000 | VT_I4, VT_BYREF | VT_EMPTY, 99, VT_ARRAY | VT_EMPTY, 0x8000 | VT_I4};
    for (VARTYPE vt : bad) {
        SCOPED_TRACE(vt);
        VARIANT source;
        VariantInit(&source);
        source.vt = vt;
        VARIANT dest;
        VariantInit(&dest);
        // The destination starts with a value so that the test notices a copy that clears it
        // before checking the source's type.
        dest.vt = VT_I4;
        dest.lVal = 3;
        EXPECT_EQ(VariantCopy(&dest, &source), DISP_E_BADVARTYPE);
        EXPECT_EQ(dest.vt, VT_I4);
        EXPECT_EQ(dest.lVal, 3);
        EXPECT_EQ(VariantClear(&source), DISP_E_BADVARTYPE);
        // A refused clear leaves vt as it was and does not reset it to VT_EMPTY.
        EXPECT_EQ(source.vt, vt);
    }
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(nullptr, &v), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(&v, nullptr), E_INVALIDARG);
    // Source and destination are the same here, so a copy that cleared its destination first would
    // lose the value. With v empty, only the result code is checked.
    EXPECT_EQ(VariantCopy(&v, &v), S_OK);
}

TEST(Variant, LayoutMatchesTheRecordsThatCarryIt) {
    // Eight bytes of header come before a union whose largest member is two pointers: 8 + 16 = 24
    // on 64-bit, 8 + 8 = 16 on 32-bit.
    EXPECT_EQ(sizeof(VARIANT), sizeof(void*) == 8 ? 24u : 16u);
    EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
}
