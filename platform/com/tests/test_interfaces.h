#pragma once
// Interfaces of the test server module and of the in-test objects.

#include "platform/com.h"

struct ITestWidget : IUnknown {
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    // Objects of the module alive right now.
    virtual HRESULT LiveObjects(LONG* count) = 0;

protected:
    ~ITestWidget() = default;
};
HX_DEFINE_IID(ITestWidget, 0x3B0F5C1E, 0x7A21, 0x4C55, 0x9E, 0x10, 0x52, 0x8A, 0x11, 0x64, 0x0D, 0x01);

struct ITestTag : IUnknown {
    virtual HRESULT Tag(LONG* tag) = 0;

protected:
    ~ITestTag() = default;
};
HX_DEFINE_IID(ITestTag, 0x3B0F5C1E, 0x7A21, 0x4C55, 0x9E, 0x10, 0x52, 0x8A, 0x11, 0x64, 0x0D, 0x02);

// Derives from ITestTag, to check that a chain answers both ids.
struct ITestFancyTag : ITestTag {
    virtual HRESULT Fancy(LONG* value) = 0;

protected:
    ~ITestFancyTag() = default;
};
HX_DEFINE_IID(ITestFancyTag, 0x3B0F5C1E, 0x7A21, 0x4C55, 0x9E, 0x10, 0x52, 0x8A, 0x11, 0x64, 0x0D, 0x03);

// Served by the test server module.
inline constexpr CLSID CLSID_TestWidget = {0x3B0F5C1E, 0x7A21, 0x4C55, {0x9E, 0x10, 0x52, 0x8A, 0x11, 0x64, 0x0E, 0x01}};
// Registered nowhere but in the tests.
inline constexpr CLSID CLSID_TestOther = {0x3B0F5C1E, 0x7A21, 0x4C55, {0x9E, 0x10, 0x52, 0x8A, 0x11, 0x64, 0x0E, 0x02}};
