/*
 * Wraps a backend in reference-counted COM objects: createKsFilter makes a Filter, whose
 * CreateNodeInstance makes a DeviceNode or a ProcessingNode according to the type the backend
 * reports for that node id. Calls that pass the argument checks go on to the backend, carrying the
 * node id fixed at construction or the caller's property number. Each object holds its own share
 * of the backend, so a node stays usable after its filter is released. Nothing the backend says is
 * cached: node types and optional interfaces are asked for again on each request.
 */
#include "platform/ks_filter.h"

#include <utility>

namespace hx::ks {
namespace {

class DeviceNode final : public ComObject<IKsControl> {
public:
    DeviceNode(std::shared_ptr<KsFilterBackend> backend, ULONG node) : backend_(std::move(backend)), node_(node) {}

    HRESULT KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID data, ULONG dataLength,
                       ULONG* bytesReturned) override {
        // Only the 24-byte header is required. The full length is passed on, so that the backend
        // can tell a plain KSPROPERTY from a 32-byte KSP_NODE before reading NodeId.
        if (!property || propertyLength < sizeof(KSPROPERTY)) return E_INVALIDARG;
        return backend_->property(node_, property, propertyLength, data, dataLength, bytesReturned);
    }
    HRESULT KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT KsEvent(PKSEVENT event, ULONG eventLength, LPVOID eventData, ULONG dataLength,
                    ULONG* bytesReturned) override {
        // Cleared before the checks, so a refused call also reports zero bytes; the backend's
        // event call has no count of its own to return.
        if (bytesReturned) *bytesReturned = 0;
        if (event && eventLength < sizeof(KSEVENT)) return E_INVALIDARG;
        if (eventData && dataLength < sizeof(KSEVENTDATA)) return E_INVALIDARG;
        // Registering needs eventData, while disabling (event null) may leave it out. So null with
        // null passes, and an event with null eventData is refused.
        if (event && !eventData) return E_INVALIDARG;
        return backend_->event(node_, event, static_cast<const KSEVENTDATA*>(eventData));
    }

private:
    std::shared_ptr<KsFilterBackend> backend_;
    ULONG node_;
};

class ProcessingNode final : public ComObject<IVideoProcAmp> {
public:
    ProcessingNode(std::shared_ptr<KsFilterBackend> backend, ULONG node)
        : backend_(std::move(backend)), node_(node) {}

    HRESULT getRange_PowerlineFrequency(LONG* min, LONG* max, LONG* step, LONG* def, LONG* caps) override {
        // All five outputs are required, so a backend can write each one without testing it.
        if (!min || !max || !step || !def || !caps) return E_POINTER;
        return backend_->powerLineRange(node_, min, max, step, def, caps);
    }
    HRESULT get_PowerlineFrequency(LONG* value, LONG* flags) override {
        if (!value || !flags) return E_POINTER;
        return backend_->powerLineGet(node_, value, flags);
    }
    HRESULT put_PowerlineFrequency(LONG value, LONG flags) override {
        return backend_->powerLineSet(node_, value, flags);
    }

private:
    std::shared_ptr<KsFilterBackend> backend_;
    ULONG node_;
};

// IAMVideoProcAmp and IAMCameraControl share their method names; these parts give each its own
// overriders under distinct names.
struct ProcAmpPart : IAMVideoProcAmp {
    HRESULT GetRange(LONG p, LONG* min, LONG* max, LONG* step, LONG* def, LONG* caps) override {
        return procAmpRange(p, min, max, step, def, caps);
    }
    HRESULT Set(LONG p, LONG value, LONG flags) override { return procAmpSet(p, value, flags); }
    HRESULT Get(LONG p, LONG* value, LONG* flags) override { return procAmpGet(p, value, flags); }
    // A GetRange declared in Filter itself would override both interfaces' methods at once, since
    // their signatures match. These renamed hooks let Filter answer the two separately.
    virtual HRESULT procAmpRange(LONG, LONG*, LONG*, LONG*, LONG*, LONG*) = 0;
    virtual HRESULT procAmpSet(LONG, LONG, LONG) = 0;
    virtual HRESULT procAmpGet(LONG, LONG*, LONG*) = 0;

protected:
    ~ProcAmpPart() = default;
};

struct CameraControlPart : IAMCameraControl {
    HRESULT GetRange(LONG p, LONG* min, LONG* max, LONG* step, LONG* def, LONG* caps) override {
        return cameraRange(p, min, max, step, def, caps);
    }
    HRESULT Set(LONG p, LONG value, LONG flags) override { return cameraSet(p, value, flags); }
    HRESULT Get(LONG p, LONG* value, LONG* flags) override { return cameraGet(p, value, flags); }
    virtual HRESULT cameraRange(LONG, LONG*, LONG*, LONG*, LONG*, LONG*) = 0;
    virtual HRESULT cameraSet(LONG, LONG, LONG) = 0;
    virtual HRESULT cameraGet(LONG, LONG*, LONG*) = 0;

protected:
    ~CameraControlPart() = default;
};

}  // namespace
}  // namespace hx::ks

// Filter lists the parts as its bases, so ComObject looks for the id of ProcAmpPart, not of
// IAMVideoProcAmp. This gives the part its interface's id. It has to stand before Filter, whose
// QueryInterface uses it, and outside hx::ks, where the primary template lives.
template <>
struct InterfaceId<hx::ks::ProcAmpPart> {
    static constexpr const IID& value = IID_IAMVideoProcAmp;
};
template <>
struct InterfaceId<hx::ks::CameraControlPart> {
    static constexpr const IID& value = IID_IAMCameraControl;
};

namespace hx::ks {
namespace {

class Filter final : public ComObject<IKsTopologyInfo, ProcAmpPart, CameraControlPart> {
public:
    explicit Filter(std::shared_ptr<KsFilterBackend> backend) : backend_(std::move(backend)) {}

    HRESULT get_NumCategories(DWORD* n) override {
        if (!n) return E_POINTER;
        *n = 0;
        return S_OK;
    }
    // With zero categories reported, no index is in range.
    HRESULT get_Category(DWORD, GUID*) override { return E_INVALIDARG; }
    HRESULT get_NumConnections(DWORD* n) override {
        if (!n) return E_POINTER;
        *n = 0;
        return S_OK;
    }
    HRESULT get_ConnectionInfo(DWORD, KSTOPOLOGY_CONNECTION*) override { return E_INVALIDARG; }
    HRESULT get_NodeName(DWORD, WCHAR*, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT get_NumNodes(DWORD* n) override {
        if (!n) return E_POINTER;
        *n = static_cast<DWORD>(backend_->nodeTypes().size());
        return S_OK;
    }
    HRESULT get_NodeType(DWORD node, GUID* type) override {
        if (!type) return E_POINTER;
        // The backend returns a list by value; checking and indexing this one copy keeps the bound
        // valid even if a later call would return another list.
        auto types = backend_->nodeTypes();
        if (node >= types.size()) return E_INVALIDARG;
        *type = types[node];
        return S_OK;
    }
    HRESULT CreateNodeInstance(DWORD node, REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        auto types = backend_->nodeTypes();
        if (node >= types.size()) return E_INVALIDARG;
        IUnknown* instance = nullptr;
        if (types[node] == KSNODETYPE_DEV_SPECIFIC) {
            instance = static_cast<IKsControl*>(new DeviceNode(backend_, node));
        } else if (types[node] == KSNODETYPE_VIDEO_PROCESSING) {
            instance = static_cast<IVideoProcAmp*>(new ProcessingNode(backend_, node));
        } else {
            // The node exists but has no object to offer, which is a different answer from an id
            // out of range.
            return E_NOINTERFACE;
        }
        // The new node starts with one reference. A successful query makes it two and the Release
        // below leaves one, owned by the caller. After a failed query the same Release takes the
        // count to zero and deletes the node, so no other cleanup is needed.
        HRESULT hr = instance->QueryInterface(iid, ppv);
        instance->Release();
        return hr;
    }

    HRESULT procAmpRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* def, LONG* caps) override {
        if (!min || !max || !step || !def || !caps) return E_POINTER;
        return backend_->procAmpRange(property, min, max, step, def, caps);
    }
    HRESULT procAmpSet(LONG property, LONG value, LONG flags) override {
        return backend_->procAmpSet(property, value, flags);
    }
    HRESULT procAmpGet(LONG property, LONG* value, LONG* flags) override {
        if (!value || !flags) return E_POINTER;
        return backend_->procAmpGet(property, value, flags);
    }
    HRESULT cameraRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* def, LONG* caps) override {
        if (!min || !max || !step || !def || !caps) return E_POINTER;
        return backend_->cameraControlRange(property, min, max, step, def, caps);
    }
    HRESULT cameraSet(LONG property, LONG value, LONG flags) override {
        return backend_->cameraControlSet(property, value, flags);
    }
    HRESULT cameraGet(LONG property, LONG* value, LONG* flags) override {
        if (!value || !flags) return E_POINTER;
        return backend_->cameraControlGet(property, value, flags);
    }

protected:
    // Asked on every query that found a matching interface, so a change in the backend's answer
    // affects later queries, while pointers already handed out keep working.
    bool offers(REFIID riid) const override {
        if (riid == IID_IAMVideoProcAmp) return backend_->hasVideoProcAmp();
        if (riid == IID_IAMCameraControl) return backend_->hasCameraControl();
        return true;
    }

private:
    std::shared_ptr<KsFilterBackend> backend_;
};

}  // namespace

IUnknown* createKsFilter(std::shared_ptr<KsFilterBackend> backend) {
    // The methods use backend_ without testing it, so an empty pointer has to be refused here.
    if (!backend) return nullptr;
    // Filter inherits IUnknown three times, so the conversion must name a path. IKsTopologyInfo is
    // the first listed base, the path QueryInterface takes for IID_IUnknown, so both give the same
    // pointer.
    return static_cast<IKsTopologyInfo*>(new Filter(std::move(backend)));
}

}  // namespace hx::ks
