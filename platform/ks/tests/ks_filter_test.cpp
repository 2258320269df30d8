// The filter and node objects over a backend: interfaces offered, node instances, reference
// counts, and that every call reaches the backend with its node.

#include <gtest/gtest.h>

#include "platform/ks_filter.h"

namespace hx::ks {
namespace {

// A backend that notes the node or property that reached it and returns values the wrapper would
// not produce by itself, so a test can tell a forwarded call from one answered on the way.
struct Recorder : KsFilterBackend {
    bool procAmp = false;
    // Outside the three node ids, so a call that never arrived cannot pass for one to a real node.
    ULONG lastNode = 99;
    LONG lastProperty = -1;
    std::vector<GUID> nodeTypes() const override {
        return {KSNODETYPE_VIDEO_CAMERA_TERMINAL, KSNODETYPE_DEV_SPECIFIC, KSNODETYPE_VIDEO_PROCESSING};
    }
    bool hasVideoProcAmp() const override { return procAmp; }
    HRESULT property(ULONG node, const KSPROPERTY* request, ULONG, void*, ULONG length, ULONG* returned) override {
        lastNode = node;
        *returned = length + request->Id;
        return S_OK;
    }
    HRESULT event(ULONG node, const KSEVENT*, const KSEVENTDATA*) override {
        lastNode = node;
        // Differs from S_OK, which shows that the backend's own result is handed back.
        return S_FALSE;
    }
    HRESULT procAmpGet(LONG p, LONG* value, LONG* flags) override {
        lastProperty = p;
        *value = 7, *flags = 2;
        return S_OK;
    }
    HRESULT cameraControlGet(LONG p, LONG*, LONG*) override {
        // The offset keeps camera property numbers apart from amplifier ones, which start at zero
        // too.
        lastProperty = p + 100;
        return E_FAIL;
    }
    HRESULT powerLineGet(ULONG node, LONG* value, LONG*) override {
        lastNode = node;
        *value = 2;
        return S_OK;
    }
};

// Returns null when the interface is refused; otherwise the result carries a reference that the
// caller must release.
template <class T>
T* query(IUnknown* from) {
    T* out = nullptr;
    return SUCCEEDED(from->QueryInterface(hx_uuidof<T>(), reinterpret_cast<void**>(&out))) ? out : nullptr;
}

TEST(KsFilter, OffersTheBackendsInterfacesAndCountsReferences) {
    auto backend = std::make_shared<Recorder>();
    IUnknown* filter = createKsFilter(backend);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(createKsFilter(nullptr), nullptr);

    auto* topology = query<IKsTopologyInfo>(filter);
    ASSERT_NE(topology, nullptr);
    EXPECT_EQ(query<IAMVideoProcAmp>(filter), nullptr);  // hidden while the backend has none
    // Changed on a live filter: the next query must see it without a new filter being made.
    backend->procAmp = true;
    auto* amp = query<IAMVideoProcAmp>(filter);
    ASSERT_NE(amp, nullptr);
    EXPECT_EQ(query<IAMCameraControl>(filter), nullptr);  // this backend has no camera control
    EXPECT_EQ(query<IKsControl>(filter), nullptr);

    // Both property interfaces reach their own backend calls.
    LONG value = 0, flags = 0;
    EXPECT_EQ(amp->Get(VideoProcAmp_Gain, &value, &flags), S_OK);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(backend->lastProperty, VideoProcAmp_Gain);
    // Stopped in the filter, as the recorder would write through the null pointer.
    EXPECT_EQ(amp->Get(VideoProcAmp_Gain, nullptr, &flags), E_POINTER);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(amp->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, filter);  // one identity whichever interface is asked
    unknown->Release();

    // Creation, topology and amp hold one reference each, three in all. The refused queries added
    // none and unknown was already released, so the count goes to 2, 1 and 0.
    EXPECT_EQ(amp->Release(), 2u);
    EXPECT_EQ(topology->Release(), 1u);
    // The null output is reported before the interface id is looked at, even for an interface that
    // the filter lacks.
    EXPECT_EQ(filter->QueryInterface(IID_IKsControl, nullptr), E_POINTER);
    EXPECT_EQ(filter->Release(), 0u);
    EXPECT_EQ(backend.use_count(), 1);  // the filter let go of its backend
}

TEST(KsFilter, NodeInstancesByType) {
    auto backend = std::make_shared<Recorder>();
    IUnknown* filter = createKsFilter(backend);
    auto* topology = query<IKsTopologyInfo>(filter);

    IKsControl* xu = nullptr;
    ASSERT_EQ(topology->CreateNodeInstance(1, IID_IKsControl, reinterpret_cast<void**>(&xu)), S_OK);
    KSP_NODE header{};
    header.Property.Id = 5;
    ULONG returned = 0;
    // The recorder adds the data length and the property id, 10 + 5 = 15, so one number shows that
    // both arrived.
    EXPECT_EQ(xu->KsProperty(&header.Property, sizeof header, nullptr, 10, &returned), S_OK);
    EXPECT_EQ(returned, 15u);
    EXPECT_EQ(backend->lastNode, 1u);
    // Eight bytes cannot hold the 24-byte header, so this never reaches the backend.
    EXPECT_EQ(xu->KsProperty(&header.Property, 8, nullptr, 10, &returned), E_INVALIDARG);
    KSEVENT ev{};
    KSEVENTDATA data{};
    EXPECT_EQ(xu->KsEvent(&ev, sizeof ev, &data, sizeof data, &returned), S_FALSE);
    EXPECT_EQ(xu->KsEvent(&ev, sizeof ev, nullptr, 0, &returned), E_INVALIDARG);
    EXPECT_EQ(xu->KsMethod(nullptr, 0, nullptr, 0, &returned), E_NOTIMPL);
    xu->Release();

    IVideoProcAmp* pu = nullptr;
    // Node 1 becomes a DeviceNode, which has no IVideoProcAmp; the object made for this query is
    // deleted again when the query fails.
    EXPECT_EQ(topology->CreateNodeInstance(1, IID_IVideoProcAmp, reinterpret_cast<void**>(&pu)), E_NOINTERFACE);
    ASSERT_EQ(topology->CreateNodeInstance(2, IID_IVideoProcAmp, reinterpret_cast<void**>(&pu)), S_OK);
    LONG value = 0, flags = 0;
    EXPECT_EQ(pu->get_PowerlineFrequency(&value, &flags), S_OK);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(backend->lastNode, 2u);
    pu->Release();

    IUnknown* none = nullptr;
    // Node 0 exists, but its type has no instance object; node 3 is past the last id, 2. The two
    // cases give different errors.
    EXPECT_EQ(topology->CreateNodeInstance(0, IID_IUnknown, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
    EXPECT_EQ(topology->CreateNodeInstance(3, IID_IUnknown, reinterpret_cast<void**>(&none)), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
    topology->Release();
    filter->Release();
    // Every node object held its own share of the backend, so a count of one shows that all are
    // gone, including the one whose query was refused.
    EXPECT_EQ(backend.use_count(), 1);
}

}  // namespace
}  // namespace hx::ks
