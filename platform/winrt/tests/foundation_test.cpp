// Boxed values, property sets, vectors and the thread pool.

#include <atomic>

#include "platform/winrt_threading.h"
#include "platform/winrt_vector.h"
#include "support.h"

using namespace platform::winrt;
using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;

namespace {

// Each value is boxed, read back as the type it was boxed as, then asked for as other types. Unbox
// matches the exact type and converts nothing, so the UInt16 holding 7 is refused to a UINT32
// although the value would fit.
TEST(WinrtBoxes, UnboxAsTheirOwnTypeOnly) {
    auto values = winrt_test::Values();
    ATL::CComPtr<IInspectable> u16, i32, u32, single, flag, span;
    ASSERT_EQ(values->CreateUInt16(7, &u16), S_OK);
    ASSERT_EQ(values->CreateInt32(-5, &i32), S_OK);
    ASSERT_EQ(values->CreateUInt32(87, &u32), S_OK);
    ASSERT_EQ(values->CreateSingle(1.5f, &single), S_OK);
    ASSERT_EQ(values->CreateBoolean(true, &flag), S_OK);
    // TimeSpan counts in 100-nanosecond units, so 333333 is about 33.3 ms.
    ASSERT_EQ(values->CreateTimeSpan(TimeSpan{333333}, &span), S_OK);

    UINT16 a = 0;
    INT32 b = 0;
    UINT32 c = 0;
    FLOAT d = 0;
    boolean e = false;
    TimeSpan f{0};
    EXPECT_EQ(Unbox(u16.p, &a), S_OK);
    EXPECT_EQ(Unbox(i32.p, &b), S_OK);
    EXPECT_EQ(Unbox(u32.p, &c), S_OK);
    EXPECT_EQ(Unbox(single.p, &d), S_OK);
    EXPECT_EQ(Unbox(flag.p, &e), S_OK);
    EXPECT_EQ(Unbox(span.p, &f), S_OK);
    // The outputs started at zero or false and the boxed values are all different from that, so an
    // Unbox that returned S_OK without writing would be caught here.
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, -5);
    EXPECT_EQ(c, 87u);
    EXPECT_EQ(d, 1.5f);
    EXPECT_TRUE(e);
    EXPECT_EQ(f.Duration, 333333);

    // A UInt32 is not an Int32, nor a TimeSpan an Int64 of any other kind.
    EXPECT_EQ(Unbox(u32.p, &b), E_NOINTERFACE);
    EXPECT_EQ(Unbox(i32.p, &c), E_NOINTERFACE);
    EXPECT_EQ(Unbox(u16.p, &c), E_NOINTERFACE);
    EXPECT_EQ(Unbox(single.p, &f), E_NOINTERFACE);
    // A null box has its own error, E_POINTER, which tells it apart from a box of the wrong type.
    EXPECT_EQ(Unbox(static_cast<IInspectable*>(nullptr), &c), E_POINTER);

    // The same box also answers for IPropertyValue, which names its type at run time. CComQIPtr
    // stays null when the query is refused, so it is tested before use.
    ATL::CComQIPtr<IPropertyValue> typed(u32.p);
    PropertyType type = PropertyType_Empty;
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->get_Type(&type), S_OK);
    EXPECT_EQ(type, PropertyType_UInt32);
}

TEST(WinrtBoxes, SingleArraysComeBackWhole) {
    const FLOAT values[] = {1.0f, 2.5f, -3.0f};
    ATL::CComPtr<IInspectable> boxed;
    ASSERT_EQ(winrt_test::Values()->CreateSingleArray(3, values, &boxed), S_OK);
    ATL::CComQIPtr<IReferenceArray<FLOAT>> array(boxed.p);
    ASSERT_TRUE(array);
    UINT32 length = 0;
    FLOAT* got = nullptr;
    // get_Value hands over an array that the caller then owns and must give back with
    // CoTaskMemFree.
    ASSERT_EQ(array->get_Value(&length, &got), S_OK);
    // Fatal on purpose: with a shorter array, got[2] below would read past its end.
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(got[2], -3.0f);
    CoTaskMemFree(got);
    FLOAT single = 0;
    // An array box is no scalar box, even when the element type is the same.
    EXPECT_EQ(Unbox(boxed.p, &single), E_NOINTERFACE);
    ATL::CComPtr<IInspectable> empty;
    // A count of 2 with no data behind it is refused before anything is boxed.
    EXPECT_EQ(winrt_test::Values()->CreateSingleArray(2, nullptr, &empty), E_POINTER);
}

TEST(WinrtPropertySets, InsertReplacesAndLookupOfAMissingKeyIsOutOfBounds) {
    auto set = winrt_test::NewSet();
    auto values = winrt_test::Values();
    ATL::CComPtr<IInspectable> one, two;
    values->CreateInt32(1, &one);
    values->CreateInt32(2, &two);
    const HString key(u"Key");
    // Starts as true so that the first Insert has to write false for the check to pass.
    boolean replaced = true;
    ASSERT_EQ(set->Insert(key.Get(), one, &replaced), S_OK);
    EXPECT_FALSE(replaced);
    // The second Insert under the same key swaps the value in place: replaced turns true, the size
    // stays 1 and Lookup then finds 2.
    ASSERT_EQ(set->Insert(key.Get(), two, &replaced), S_OK);
    EXPECT_TRUE(replaced);
    UINT32 size = 0;
    EXPECT_EQ(set->get_Size(&size), S_OK);
    EXPECT_EQ(size, 1u);
    ATL::CComPtr<IInspectable> found;
    ASSERT_EQ(set->Lookup(key.Get(), &found), S_OK);
    INT32 value = 0;
    EXPECT_EQ(Unbox(found.p, &value), S_OK);
    EXPECT_EQ(value, 2);

    ATL::CComPtr<IInspectable> missing;
    EXPECT_EQ(set->Lookup(HString(u"key").Get(), &missing), E_BOUNDS);  // keys are case-sensitive
    boolean has = true;
    EXPECT_EQ(set->HasKey(HString(u"key").Get(), &has), S_OK);
    EXPECT_FALSE(has);
    // Removing a missing key is reported with the same error as looking one up; it does not
    // quietly succeed.
    EXPECT_EQ(set->Remove(HString(u"key").Get()), E_BOUNDS);
}

TEST(WinrtPropertySets, HoldNullsAndNestedSets) {
    auto set = winrt_test::NewSet();
    auto inner = winrt_test::NewSet();
    boolean replaced = false;
    ASSERT_EQ(set->Insert(HString(u"Inner").Get(), inner, &replaced), S_OK);
    // Null is a legal value. The key then exists with nothing in it, so Lookup answers S_OK and a
    // null pointer, where a missing key would give E_BOUNDS.
    ASSERT_EQ(set->Insert(HString(u"Nothing").Get(), nullptr, &replaced), S_OK);
    ATL::CComPtr<IInspectable> found;
    ASSERT_EQ(set->Lookup(HString(u"Inner").Get(), &found), S_OK);
    ATL::CComQIPtr<IPropertySet> nested(found.p);
    // Equal interface pointers show that the set holds the inserted object itself and not a copy
    // of its contents.
    EXPECT_EQ(nested.p, inner.p);
    ATL::CComPtr<IInspectable> nothing;
    ASSERT_EQ(set->Lookup(HString(u"Nothing").Get(), &nothing), S_OK);
    EXPECT_FALSE(nothing);
    ATL::CComPtr<IVectorView<HSTRING>> keys;
    ASSERT_EQ(set->GetKeys(&keys), S_OK);
    HString first;
    // "Inner" was inserted first and also sorts before "Nothing", so either order puts it at index
    // 0.
    ASSERT_EQ(keys->GetAt(0, first.GetAddressOf()), S_OK);
    EXPECT_EQ(first.View(), u"Inner");
}

// A view and an iterator belong to the vector's state at the moment they were taken. Once the
// vector changes, their calls fail with E_CHANGED_STATE and show neither the old contents nor the
// new.
TEST(WinrtVectors, ViewsAndIteratorsTakenBeforeAChangeAnswerChangedState) {
    ATL::CComPtr<IVector<HSTRING>> vector;
    ASSERT_EQ(MakeVector(&vector), S_OK);
    ASSERT_EQ(vector->Append(HString(u"a").Get()), S_OK);
    ATL::CComPtr<IVectorView<HSTRING>> view;
    ASSERT_EQ(vector->GetView(&view), S_OK);
    // The iterator comes from the view and not from the vector, so the change has to reach it
    // through the view.
    ATL::CComQIPtr<IIterable<HSTRING>> iterable(view.p);
    ASSERT_TRUE(iterable);
    ATL::CComPtr<IIterator<HSTRING>> it;
    ASSERT_EQ(iterable->First(&it), S_OK);
    UINT32 size = 0;
    EXPECT_EQ(view->get_Size(&size), S_OK);
    EXPECT_EQ(size, 1u);

    ASSERT_EQ(vector->Append(HString(u"b").Get()), S_OK);
    HString item;
    EXPECT_EQ(view->get_Size(&size), E_CHANGED_STATE);
    EXPECT_EQ(view->GetAt(0, item.GetAddressOf()), E_CHANGED_STATE);
    EXPECT_EQ(it->get_Current(item.GetAddressOf()), E_CHANGED_STATE);
    boolean has = false;
    EXPECT_EQ(it->MoveNext(&has), E_CHANGED_STATE);

    // A failed change is no change.
    ATL::CComPtr<IVectorView<HSTRING>> fresh;
    // The first view stays stale for good, so a new one is needed. SetAt(5) on two elements fails,
    // and this view must still answer afterwards.
    ASSERT_EQ(vector->GetView(&fresh), S_OK);
    EXPECT_EQ(vector->SetAt(5, HString(u"x").Get()), E_BOUNDS);
    EXPECT_EQ(fresh->get_Size(&size), S_OK);
    EXPECT_EQ(size, 2u);
    // With two elements the valid indexes are 0 and 1. A current view reports a bad index as
    // E_BOUNDS, while a stale one fails before the index matters.
    EXPECT_EQ(fresh->GetAt(2, item.GetAddressOf()), E_BOUNDS);
    ASSERT_EQ(fresh->GetAt(1, item.GetAddressOf()), S_OK);
    EXPECT_EQ(item.View(), u"b");
}

// Records the kind and index of each change in order of arrival, so that a test can compare the
// whole sequence at once. Both are copied out as plain values during the call, and no reference to
// args is kept.
class CountingHandler final : public platform::com::Object<VectorChangedEventHandler<IPropertySet*>> {
public:
    HRESULT Invoke(IObservableVector<IPropertySet*>*, IVectorChangedEventArgs* args) override {
        CollectionChange change;
        args->get_CollectionChange(&change);
        UINT32 index = 0;
        args->get_Index(&index);
        seen.push_back({change, index});
        return S_OK;
    }
    std::vector<std::pair<CollectionChange, UINT32>> seen;
};

TEST(WinrtVectors, TellTheirObserversEachChange) {
    ATL::CComPtr<IVector<IPropertySet*>> vector;
    ASSERT_EQ(MakeVector(&vector), S_OK);
    ATL::CComQIPtr<IObservableVector<IPropertySet*>> observable(vector.p);
    ASSERT_TRUE(observable);
    ATL::CComPtr<CountingHandler> handler;
    // Attach takes over the reference the new object starts with. Plain assignment would add a
    // second one that nobody releases.
    handler.Attach(new CountingHandler());
    EventRegistrationToken token{};
    ASSERT_EQ(observable->add_VectorChanged(handler, &token), S_OK);
    auto set = winrt_test::NewSet();
    // The same set goes in twice, so duplicates are allowed and each insertion reports its own
    // index, 0 and then 1. Clear sends a single Reset, not one removal per element.
    vector->Append(set);
    vector->Append(set);
    vector->RemoveAt(0);
    vector->Clear();
    observable->remove_VectorChanged(token);
    // The observer is gone by now, so this append must not add a fifth entry to seen. It is also
    // the element IndexOf finds at 0 below.
    vector->Append(set);
    const std::vector<std::pair<CollectionChange, UINT32>> expected = {
        {CollectionChange_ItemInserted, 0}, {CollectionChange_ItemInserted, 1}, {CollectionChange_ItemRemoved, 0},
        {CollectionChange_Reset, 0}};
    EXPECT_EQ(handler->seen, expected);
    UINT32 index = 9;
    boolean found = false;
    EXPECT_EQ(vector->IndexOf(set, &index, &found), S_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 0u);
}

// Follows a captured set through the pool. Once the test drops its own references, only the
// handler's capture keeps the set alive, and a weak reference shows when it goes.
TEST(WinrtThreadPool, AWorkItemHoldsWhatItCapturedUntilItEnds) {
    auto pool = winrt_test::Factory<ABI::Windows::System::Threading::IThreadPoolStatics>(u"Windows.System.Threading.ThreadPool");
    auto captured = winrt_test::NewSet();
    ATL::CComQIPtr<IWeakReferenceSource> source(captured.p);
    ATL::CComPtr<IWeakReference> weak;
    ASSERT_EQ(source->GetWeakReference(&weak), S_OK);
    // This pointer is a strong reference to the set as well; left in place, it would keep Resolve
    // succeeding at the end.
    source.Release();
    std::atomic<bool> sawIt{false};
    ATL::CComPtr<ABI::Windows::System::Threading::IWorkItemHandler> handler;
    // The set is captured by value and so gains a reference. The flag is captured by address,
    // which holds because the test waits for the pool before leaving the scope.
    ASSERT_EQ(MakeWorkItemHandler(
                  [captured, &sawIt](IAsyncAction*) {
                      // Starts at 1 so that the 0 must come from get_Size on a set that is still
                      // alive.
                      UINT32 size = 1;
                      sawIt = SUCCEEDED(captured->get_Size(&size)) && size == 0;
                      return E_ABORT;
                  },
                  &handler),
              S_OK);
    captured.Release();
    ATL::CComPtr<IAsyncAction> action;
    ASSERT_EQ(pool->RunAsync(handler, &action), S_OK);
    handler.Release();  // the queued item keeps its own reference
    // A worker counts an item as running until it has stored the result and dropped the handler,
    // so after this call both the action's status and the set's release can be checked without a
    // race.
    WaitThreadPoolIdle();
    EXPECT_TRUE(sawIt);
    AsyncStatus status = AsyncStatus_Started;
    HRESULT error = S_OK;
    EXPECT_EQ(action->get_Status(&status), S_OK);
    EXPECT_EQ(action->get_ErrorCode(&error), S_OK);
    // The handler returned E_ABORT, a failure code, so Finish set the status to Error and kept the
    // code itself for get_ErrorCode.
    EXPECT_EQ(status, AsyncStatus_Error);
    EXPECT_EQ(error, E_ABORT);
    ATL::CComPtr<IInspectable> resolved;
    // Resolving a weak reference to an object that is gone is no error: it gives S_OK and a null
    // pointer.
    EXPECT_EQ(weak->Resolve(IID_IInspectable, &resolved), S_OK);
    EXPECT_FALSE(resolved);  // the item let go of its handler, and so of the set
    EXPECT_EQ(pool->RunAsync(nullptr, &action), E_POINTER);
}

}  // namespace
