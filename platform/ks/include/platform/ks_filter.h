#pragma once
// Capture-filter objects behind the kernel-streaming stand-ins. A device (the simulated camera)
// implements KsFilterBackend; createKsFilter wraps it in a COM object that answers IKsTopologyInfo
// and, when the backend offers them, IAMVideoProcAmp and IAMCameraControl. Its node instances answer
// IKsControl (device-specific nodes) or IVideoProcAmp (video-processing nodes). Every call is passed
// to the backend on the caller's thread; the objects keep the backend alive while they live.

#include <atomic>
#include <memory>
#include <vector>

#include "platform/ks.h"

namespace hx::ks {

class KsFilterBackend {
public:
    virtual ~KsFilterBackend() = default;

    // Node types, index = node id.
    virtual std::vector<GUID> nodeTypes() const = 0;
    virtual bool hasVideoProcAmp() const { return false; }
    virtual bool hasCameraControl() const { return false; }

    // IKsControl of a device-specific node. request is the caller's header (at least a KSPROPERTY,
    // a KSP_NODE when requestLength allows it).
    virtual HRESULT property(ULONG nodeId, const KSPROPERTY* request, ULONG requestLength, void* data,
                             ULONG dataLength, ULONG* bytesReturned) = 0;
    // event null: disable the registration made with eventData's handle (all when eventData is null).
    virtual HRESULT event(ULONG nodeId, const KSEVENT* event, const KSEVENTDATA* eventData) = 0;

    virtual HRESULT procAmpRange(LONG, LONG*, LONG*, LONG*, LONG*, LONG*) { return E_PROP_ID_UNSUPPORTED; }
    virtual HRESULT procAmpSet(LONG, LONG, LONG) { return E_PROP_ID_UNSUPPORTED; }
    virtual HRESULT procAmpGet(LONG, LONG*, LONG*) { return E_PROP_ID_UNSUPPORTED; }
    virtual HRESULT cameraControlRange(LONG, LONG*, LONG*, LONG*, LONG*, LONG*) { return E_PROP_ID_UNSUPPORTED; }
    virtual HRESULT cameraControlSet(LONG, LONG, LONG) { return E_PROP_ID_UNSUPPORTED; }
    virtual HRESULT cameraControlGet(LONG, LONG*, LONG*) { return E_PROP_ID_UNSUPPORTED; }
    // IVideoProcAmp of a video-processing node.
    virtual HRESULT powerLineRange(ULONG, LONG*, LONG*, LONG*, LONG*, LONG*) { return E_PROP_ID_UNSUPPORTED; }
    virtual HRESULT powerLineSet(ULONG, LONG, LONG) { return E_PROP_ID_UNSUPPORTED; }
    virtual HRESULT powerLineGet(ULONG, LONG*, LONG*) { return E_PROP_ID_UNSUPPORTED; }
};

// A new filter object with one reference held by the caller.
IUnknown* createKsFilter(std::shared_ptr<KsFilterBackend> backend);

// Reference-counting base of the stand-in objects: implements IUnknown for the listed interfaces.
// The object deletes itself when its count drops to zero. Any thread may call it.
template <class... Interfaces>
class ComObject : public Interfaces... {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        } else if (!(findInterface<Interfaces>(riid, ppv) || ...)) {
            return E_NOINTERFACE;
        }
        if (!offers(riid)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;
    // Lets an object hide an interface it derives from (a filter without a processing amplifier).
    virtual bool offers(REFIID) const { return true; }

private:
    template <class First_, class...>
    struct FirstOf {
        using type = First_;
    };
    using First = typename FirstOf<Interfaces...>::type;

    template <class I>
    bool findInterface(REFIID riid, void** ppv) {
        if (riid == hx_uuidof<I>()) {
            *ppv = static_cast<I*>(this);
            return true;
        }
        return false;
    }

    std::atomic<ULONG> refs_{1};
};

}  // namespace hx::ks
