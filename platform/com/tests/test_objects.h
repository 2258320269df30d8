/*
 * Answers tests with fixed or simple values: a plain sum, a live count of 1, and tags 7 and 8,
 * which tell the two tag methods apart.
 */
#pragma once
// A COM object for the tests that counts its destruction.

#include <atomic>

#include "platform/comobject.h"
#include "test_interfaces.h"

class TestObject final : public platform::com::Object<ITestWidget, platform::com::Chain<ITestFancyTag, ITestTag>> {
public:
    explicit TestObject(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~TestObject() override {
        // The caller owns the counter, which must outlive the object.
        if (destroyed_) destroyed_->fetch_add(1);
    }

    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    HRESULT LiveObjects(LONG* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT Tag(LONG* tag) override {
        if (!tag) return E_POINTER;
        *tag = 7;
        return S_OK;
    }
    HRESULT Fancy(LONG* value) override {
        if (!value) return E_POINTER;
        *value = 8;
        return S_OK;
    }

private:
    std::atomic<int>* destroyed_;
};

// The count an object holds, read without changing it.
inline ULONG RefCount(IUnknown* object) {
    // Release returns the count after its decrement, so a held count of 2 goes to 3 and comes back
    // as 2.
    object->AddRef();
    return object->Release();
}
