#pragma once
// Windows Runtime stand-in, Windows.Foundation: time spans, numerics, boxed values (IReference,
// IReferenceArray, the PropertyValue statics), property sets and the collection interfaces.
// Generic interfaces get their ids from the generic's own id and the element type's.

#include "platform/winrt.h"

namespace ABI::Windows::Foundation {

struct TimeSpan {
    INT64 Duration;  // 100-ns units
};
struct Size {
    FLOAT Width;
    FLOAT Height;
};
namespace Numerics {
struct Vector3 {
    FLOAT X, Y, Z;
};
struct Quaternion {
    FLOAT X, Y, Z, W;
};
}  // namespace Numerics

enum PropertyType : INT32 {
    PropertyType_Empty = 0,
    PropertyType_UInt16 = 3,
    PropertyType_Int32 = 4,
    PropertyType_UInt32 = 5,
    PropertyType_Single = 8,
    PropertyType_Boolean = 11,
    PropertyType_String = 12,
    PropertyType_Inspectable = 13,
    PropertyType_TimeSpan = 15,
    PropertyType_SingleArray = 1032,
};

template <class T>
struct IReference : IInspectable {
    virtual HRESULT get_Value(T* value) = 0;
};
// The array is the caller's, freed with CoTaskMemFree.
template <class T>
struct IReferenceArray : IInspectable {
    virtual HRESULT get_Value(UINT32* length, T** value) = 0;
};

// Every boxed value answers this, and IReference (IReferenceArray) of its own type only.
struct IPropertyValue : IInspectable {
    virtual HRESULT get_Type(PropertyType* type) = 0;
};
}  // namespace ABI::Windows::Foundation
HX_WINRT_IID(ABI::Windows::Foundation::IPropertyValue, IPropertyValue, 0x3E0C41A2, 0x7D3B, 0x4E1A, 0x8C, 0x55, 0x10, 0x6B, 0x2F, 0x90, 0x31, 0x01);
namespace ABI::Windows::Foundation {

// "Windows.Foundation.PropertyValue".
struct IPropertyValueStatics : IInspectable {
    virtual HRESULT CreateUInt16(UINT16 value, IInspectable** boxed) = 0;
    virtual HRESULT CreateInt32(INT32 value, IInspectable** boxed) = 0;
    virtual HRESULT CreateUInt32(UINT32 value, IInspectable** boxed) = 0;
    virtual HRESULT CreateSingle(FLOAT value, IInspectable** boxed) = 0;
    virtual HRESULT CreateBoolean(boolean value, IInspectable** boxed) = 0;
    virtual HRESULT CreateString(HSTRING value, IInspectable** boxed) = 0;
    virtual HRESULT CreateTimeSpan(TimeSpan value, IInspectable** boxed) = 0;
    virtual HRESULT CreateSingleArray(UINT32 length, const FLOAT* value, IInspectable** boxed) = 0;
};
}  // namespace ABI::Windows::Foundation
HX_WINRT_IID(ABI::Windows::Foundation::IPropertyValueStatics, IPropertyValueStatics, 0x3E0C41A2, 0x7D3B, 0x4E1A, 0x8C, 0x55, 0x10, 0x6B, 0x2F, 0x90, 0x31, 0x02);
namespace ABI::Windows::Foundation {

namespace Collections {

template <class T>
struct IIterator : IInspectable {
    virtual HRESULT get_Current(T* current) = 0;
    virtual HRESULT get_HasCurrent(boolean* hasCurrent) = 0;
    virtual HRESULT MoveNext(boolean* hasCurrent) = 0;
};
template <class T>
struct IIterable : IInspectable {
    virtual HRESULT First(IIterator<T>** first) = 0;
};
// A view of a vector as it was when the view was taken: once the vector changes, every call
// answers E_CHANGED_STATE.
template <class T>
struct IVectorView : IInspectable {
    virtual HRESULT GetAt(UINT32 index, T* item) = 0;
    virtual HRESULT get_Size(UINT32* size) = 0;
    virtual HRESULT IndexOf(T value, UINT32* index, boolean* found) = 0;
};
template <class T>
struct IVector : IInspectable {
    virtual HRESULT GetAt(UINT32 index, T* item) = 0;
    virtual HRESULT get_Size(UINT32* size) = 0;
    virtual HRESULT GetView(IVectorView<T>** view) = 0;
    virtual HRESULT IndexOf(T value, UINT32* index, boolean* found) = 0;
    virtual HRESULT SetAt(UINT32 index, T item) = 0;
    virtual HRESULT InsertAt(UINT32 index, T item) = 0;
    virtual HRESULT RemoveAt(UINT32 index) = 0;
    virtual HRESULT Append(T item) = 0;
    virtual HRESULT RemoveAtEnd() = 0;
    virtual HRESULT Clear() = 0;
};

enum CollectionChange : INT32 {
    CollectionChange_Reset = 0,
    CollectionChange_ItemInserted = 1,
    CollectionChange_ItemRemoved = 2,
    CollectionChange_ItemChanged = 3,
};
struct IVectorChangedEventArgs : IInspectable {
    virtual HRESULT get_CollectionChange(CollectionChange* change) = 0;
    virtual HRESULT get_Index(UINT32* index) = 0;
};
}  // namespace Collections
}  // namespace ABI::Windows::Foundation
HX_WINRT_IID(ABI::Windows::Foundation::Collections::IVectorChangedEventArgs, IVectorChangedEventArgs, 0x3E0C41A2, 0x7D3B, 0x4E1A, 0x8C, 0x55, 0x10, 0x6B, 0x2F, 0x90, 0x31, 0x03);
namespace ABI::Windows::Foundation {
namespace Collections {

template <class T>
struct IObservableVector;
template <class T>
struct VectorChangedEventHandler : IUnknown {
    virtual HRESULT Invoke(IObservableVector<T>* sender, IVectorChangedEventArgs* args) = 0;
};
// Handlers run on the thread that changed the vector, outside the vector's lock.
template <class T>
struct IObservableVector : IInspectable {
    virtual HRESULT add_VectorChanged(VectorChangedEventHandler<T>* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT remove_VectorChanged(EventRegistrationToken token) = 0;
};

// "Windows.Foundation.Collections.PropertySet": text keys in ordinal order, any object or null as
// a value. Lookup of a missing key answers E_BOUNDS. Thread-safe.
struct IPropertySet : IInspectable {
    virtual HRESULT Lookup(HSTRING key, IInspectable** value) = 0;
    virtual HRESULT get_Size(UINT32* size) = 0;
    virtual HRESULT HasKey(HSTRING key, boolean* found) = 0;
    // Replaces the value of a key that exists.
    virtual HRESULT Insert(HSTRING key, IInspectable* value, boolean* replaced) = 0;
    virtual HRESULT Remove(HSTRING key) = 0;
    virtual HRESULT Clear() = 0;
    // The keys, in order, as a view of this moment.
    virtual HRESULT GetKeys(IVectorView<HSTRING>** keys) = 0;
};
}  // namespace Collections
}  // namespace ABI::Windows::Foundation
HX_WINRT_IID(ABI::Windows::Foundation::Collections::IPropertySet, IPropertySet, 0x3E0C41A2, 0x7D3B, 0x4E1A, 0x8C, 0x55, 0x10, 0x6B, 0x2F, 0x90, 0x31, 0x04);
namespace ABI::Windows::Foundation {
namespace Collections {

}  // namespace Collections
}  // namespace ABI::Windows::Foundation

namespace platform::winrt::detail {

constexpr IID MixIid(const IID& generic, const IID& element) {
    IID mixed = generic;
    mixed.Data1 ^= element.Data1 * 0x9E3779B1u;
    mixed.Data2 = static_cast<uint16_t>(mixed.Data2 ^ element.Data2 ^ (element.Data1 >> 16));
    mixed.Data3 = static_cast<uint16_t>(mixed.Data3 ^ element.Data3);
    for (int i = 0; i < 8; ++i) mixed.Data4[i] = static_cast<uint8_t>(mixed.Data4[i] ^ element.Data4[7 - i] ^ (i * 37));
    return mixed;
}
constexpr IID TypeTag(uint32_t tag) { return IID{tag, 0x5A17, 0x4C0D, {0x81, 0x22, 0x4F, 0x6E, 0x0A, 0x93, 0x7B, 0x10}}; }

// The id an element type contributes to a generic interface's id.
template <class T>
struct TypeIdOf;
template <class I>
struct TypeIdOf<I*> {
    static constexpr IID value = hx_uuidof<I>();
};
template <>
struct TypeIdOf<HSTRING> {
    static constexpr IID value = TypeTag(1);
};
template <>
struct TypeIdOf<UINT16> {
    static constexpr IID value = TypeTag(2);
};
template <>
struct TypeIdOf<INT32> {
    static constexpr IID value = TypeTag(3);
};
template <>
struct TypeIdOf<UINT32> {
    static constexpr IID value = TypeTag(4);
};
template <>
struct TypeIdOf<FLOAT> {
    static constexpr IID value = TypeTag(5);
};
template <>
struct TypeIdOf<boolean> {
    static constexpr IID value = TypeTag(6);
};
template <>
struct TypeIdOf<ABI::Windows::Foundation::TimeSpan> {
    static constexpr IID value = TypeTag(7);
};

constexpr IID kReferenceIid = TypeTag(0x100);
constexpr IID kReferenceArrayIid = TypeTag(0x101);
constexpr IID kIteratorIid = TypeTag(0x102);
constexpr IID kIterableIid = TypeTag(0x103);
constexpr IID kVectorViewIid = TypeTag(0x104);
constexpr IID kVectorIid = TypeTag(0x105);
constexpr IID kObservableVectorIid = TypeTag(0x106);
constexpr IID kVectorChangedHandlerIid = TypeTag(0x107);

}  // namespace platform::winrt::detail

#define HX_WINRT_GENERIC_IID(Generic, base)                                                                   \
    template <class T>                                                                                        \
    struct InterfaceId<Generic<T>> {                                                                          \
        static constexpr IID value = ::platform::winrt::detail::MixIid(base, ::platform::winrt::detail::TypeIdOf<T>::value); \
    }
HX_WINRT_GENERIC_IID(ABI::Windows::Foundation::IReference, ::platform::winrt::detail::kReferenceIid);
HX_WINRT_GENERIC_IID(ABI::Windows::Foundation::IReferenceArray, ::platform::winrt::detail::kReferenceArrayIid);
HX_WINRT_GENERIC_IID(ABI::Windows::Foundation::Collections::IIterator, ::platform::winrt::detail::kIteratorIid);
HX_WINRT_GENERIC_IID(ABI::Windows::Foundation::Collections::IIterable, ::platform::winrt::detail::kIterableIid);
HX_WINRT_GENERIC_IID(ABI::Windows::Foundation::Collections::IVectorView, ::platform::winrt::detail::kVectorViewIid);
HX_WINRT_GENERIC_IID(ABI::Windows::Foundation::Collections::IVector, ::platform::winrt::detail::kVectorIid);
HX_WINRT_GENERIC_IID(ABI::Windows::Foundation::Collections::IObservableVector,
                     ::platform::winrt::detail::kObservableVectorIid);
HX_WINRT_GENERIC_IID(ABI::Windows::Foundation::Collections::VectorChangedEventHandler,
                     ::platform::winrt::detail::kVectorChangedHandlerIid);
#undef HX_WINRT_GENERIC_IID

namespace platform::winrt {

// The value inside a box: E_POINTER for null, E_NOINTERFACE for a box of another type.
template <class T>
HRESULT Unbox(IInspectable* boxed, T* value) {
    if (!value) return E_POINTER;
    if (!boxed) return E_POINTER;
    ATL::CComPtr<ABI::Windows::Foundation::IReference<T>> reference;
    HRESULT hr = boxed->QueryInterface(hx_uuidof<ABI::Windows::Foundation::IReference<T>>(),
                                       reinterpret_cast<void**>(&reference));
    if (FAILED(hr)) return hr;
    return reference->get_Value(value);
}

}  // namespace platform::winrt
