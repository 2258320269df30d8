// The test server module: one class, CLSID_TestWidget, made through a class factory.

#include <atomic>

#include "platform/comobject.h"
#include "test_interfaces.h"

namespace {

// Raised by each Widget constructor and lowered by its destructor, so LiveObjects reports the
// widgets of this module alive at that moment, the asked one included.
std::atomic<LONG> g_live{0};

class Widget final : public platform::com::Object<ITestWidget, ITestTag> {
public:
    Widget() { g_live.fetch_add(1); }
    ~Widget() override { g_live.fetch_sub(1); }

    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    HRESULT LiveObjects(LONG* count) override {
        if (!count) return E_POINTER;
        *count = g_live.load();
        return S_OK;
    }
    HRESULT Tag(LONG* tag) override {
        if (!tag) return E_POINTER;
        *tag = 42;
        return S_OK;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                             LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The out pointer is already null here, so a refused class leaves nothing stale behind.
    if (!(rclsid == CLSID_TestWidget)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new platform::com::ClassFactory<Widget>();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    // Gives up the reference held since creation. After a successful query the caller's reference
    // keeps the factory alive; after a failed one nothing else holds it.
    factory->Release();
    return hr;
}
