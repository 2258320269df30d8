// The object base, the class factory and the smart pointers.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/comptr.h"
#include "test_objects.h"

using ATL::CComPtr;
using ATL::CComQIPtr;

// Exercises reference counting, interface queries, the class factory and the smart pointers
// against a small test object. The tests read the count through RefCount and detect destruction
// through an atomic counter handed to the object's constructor. A new object starts with a count
// of one, so a test either attaches it to a smart pointer or releases it by hand. Raw pointers
// filled by a query carry their own reference and need a matching Release.
TEST(ComObject, StartsWithOneReferenceAndTheLastReleaseDestroys) {
    std::atomic<int> destroyed{0};
    auto* object = new TestObject(&destroyed);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ComObject, EveryQueryGivesTheSameIdentityAndOneReference) {
    CComPtr<ITestWidget> widget;
    // Attach takes over the creation reference without adding one, so the count stays at 1 here.
    // Constructing the pointer from the raw object would make it 2.
    widget.Attach(new TestObject());
    IUnknown* identity = nullptr;
    ASSERT_EQ(widget->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(RefCount(widget), 2u);

    const IID* ids[] = {&IID_ITestWidget, &IID_ITestTag, &IID_ITestFancyTag};
    for (const IID* iid : ids) {
        void* itf = nullptr;
        ASSERT_EQ(widget->QueryInterface(*iid, &itf), S_OK);
        // One reference each for widget, identity and itf. The two releases at the end of the pass
        // bring the count back to 2, so every pass expects the same 3.
        EXPECT_EQ(RefCount(widget), 3u);
        IUnknown* again = nullptr;
        // COM promises a stable pointer only for IUnknown, so identity is compared after querying
        // back to it; the interface pointers themselves may differ within one object.
        ASSERT_EQ(static_cast<IUnknown*>(itf)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
        EXPECT_EQ(again, identity);
        again->Release();
        static_cast<IUnknown*>(itf)->Release();
    }
    // The chained base interface is the derived interface's pointer.
    CComQIPtr<ITestFancyTag> fancy(widget);
    CComQIPtr<ITestTag> tag(widget);
    ASSERT_TRUE(fancy && tag);
    EXPECT_EQ(static_cast<ITestTag*>(fancy.p), tag.p);
    LONG value = 0;
    EXPECT_EQ(tag->Tag(&value), S_OK);
    EXPECT_EQ(value, 7);
    identity->Release();
}

TEST(ComObject, UnknownInterfaceGivesNullAndKeepsTheCount) {
    CComPtr<ITestWidget> widget;
    widget.Attach(new TestObject());
    // A non-null start value proves that the failed query itself clears the output.
    void* itf = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(widget->QueryInterface(IID_IDispatch, &itf), E_NOINTERFACE);
    EXPECT_EQ(itf, nullptr);
    EXPECT_EQ(widget->QueryInterface(IID_IClassFactory, &itf), E_NOINTERFACE);
    EXPECT_EQ(RefCount(widget), 1u);
    EXPECT_EQ(widget->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(ComObject, CountStaysExactUnderConcurrentAddRefAndRelease) {
    std::atomic<int> destroyed{0};
    auto* object = new TestObject(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([object] {
            // Each thread pairs its own AddRef with a Release while the creation reference stays
            // held, so the count moves between 1 and 5 and never reaches zero during the 80,000
            // pairs.
            for (int i = 0; i < 20000; ++i) {
                object->AddRef();
                object->Release();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ClassFactory, CreatesObjectsAndRefusesAggregation) {
    CComPtr<IClassFactory> factory;
    factory.Attach(new platform::com::ClassFactory<TestObject>());

    CComPtr<ITestTag> tag;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestTag, reinterpret_cast<void**>(&tag)), S_OK);
    EXPECT_EQ(RefCount(tag), 1u);  // the caller's reference only

    CComPtr<IUnknown> outer;
    // The cast picks one interface as the path to IUnknown, since the object implements several.
    outer.Attach(static_cast<ITestWidget*>(new TestObject()));
    void* itf = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &itf), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(itf, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &itf), E_NOINTERFACE);
    EXPECT_EQ(itf, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    // The single lock is already balanced, so a further unlock is refused.
    EXPECT_EQ(factory->LockServer(FALSE), E_UNEXPECTED);
}

TEST(ComPtr, HoldsExactlyOneReferencePerHolder) {
    std::atomic<int> destroyed{0};
    auto* raw = new TestObject(&destroyed);
    ITestWidget* widget = raw;
    {
        CComPtr<ITestWidget> first(widget);  // adds one
        EXPECT_EQ(RefCount(widget), 2u);
        CComPtr<ITestWidget> copy = first;
        EXPECT_EQ(RefCount(widget), 3u);
        CComPtr<ITestWidget> moved = std::move(copy);
        EXPECT_EQ(RefCount(widget), 3u);
        EXPECT_FALSE(copy);
        CComPtr<ITestWidget> target;
        target = std::move(moved);  // move assignment hands the reference over
        EXPECT_EQ(RefCount(widget), 3u);
        EXPECT_FALSE(moved);
        target = nullptr;
        EXPECT_EQ(RefCount(widget), 2u);
        first = first;  // self-assignment keeps the reference
        EXPECT_EQ(RefCount(widget), 2u);
        ITestWidget* detached = first.Detach();
        EXPECT_EQ(RefCount(widget), 2u);
        // Detach gave up the pointer without releasing it. Attaching it again lets the end of the
        // scope drop that reference, taking the count from 2 to 1.
        first.Attach(detached);
    }
    EXPECT_EQ(RefCount(widget), 1u);
    widget->Release();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ComPtr, RefillingThroughTheAddressReleasesTheOldObject) {
    std::atomic<int> destroyed{0};
    CComPtr<IClassFactory> factory;
    factory.Attach(new platform::com::ClassFactory<TestObject>());
    CComPtr<ITestWidget> widget;
    widget.Attach(new TestObject(&destroyed));
    // Taking the address of a filled pointer releases what it holds, here the object's only
    // reference. The factory's new object never receives the counter, so the 1 below comes from
    // the old one.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestWidget, reinterpret_cast<void**>(&widget)), S_OK);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ComPtr, QueriesAndComparesIdentity) {
    CComPtr<ITestWidget> widget;
    widget.Attach(new TestObject());
    CComPtr<ITestTag> tag;
    ASSERT_EQ(widget.QueryInterface(&tag), S_OK);
    EXPECT_TRUE(widget.IsEqualObject(tag));
    CComPtr<ITestWidget> other;
    other.Attach(new TestObject());
    EXPECT_FALSE(widget.IsEqualObject(other));

    CComQIPtr<ITestFancyTag> fancy(static_cast<IUnknown*>(tag));
    EXPECT_TRUE(fancy);
    // A failed query leaves the pointer empty and adds no reference, which keeps the count below
    // at 3.
    CComQIPtr<IClassFactory> none(static_cast<IUnknown*>(tag));
    EXPECT_FALSE(none);
    EXPECT_EQ(RefCount(widget), 3u);  // widget, tag and fancy

    ITestWidget* copied = nullptr;
    EXPECT_EQ(widget.CopyTo(&copied), S_OK);
    EXPECT_EQ(copied, widget.p);
    // CopyTo gave the raw pointer its own reference, which no smart pointer will release.
    copied->Release();
}
