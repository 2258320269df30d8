#pragma once
// Reference counting and QueryInterface for the stand-in's objects whose first base is a mixin
// (Attributes<I>) rather than a plain interface list.

#include <atomic>

#include "platform/unknown.h"

namespace platform::mf::detail {

template <class Base>
class Counted : public Base {
public:
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Counted() = default;
    // Answers IUnknown (as the first listed interface) and each listed interface.
    template <class First, class... Rest, class Self>
    HRESULT answer(Self* self, REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        void* found = nullptr;
        if (riid == IID_IUnknown || riid == hx_uuidof<First>()) found = static_cast<First*>(self);
        ((found = found ? found : (riid == hx_uuidof<Rest>() ? static_cast<Rest*>(self) : nullptr)), ...);
        *ppv = found;
        if (!found) return E_NOINTERFACE;
        self->AddRef();
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace platform::mf::detail
