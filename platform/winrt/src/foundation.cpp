// Boxed values and property sets.

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "internal.h"
#include "platform/strings.h"
#include "platform/winrt_foundation.h"
#include "platform/winrt_vector.h"

namespace platform::winrt::detail {

namespace {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;

// Wraps plain values in COM objects that can be passed as IInspectable, and keeps such objects by
// name in a property set. The statics class creates the boxes; a box's value is fixed at
// construction and read without a lock, while the property set guards its map with a mutex.
// BoxTraits gives Box its type code and text form and is defined only for the types below, so a
// Box of another type does not compile. The two functions at the end create the factories through
// which callers reach both.
template <class T>
struct BoxTraits;
template <>
struct BoxTraits<UINT16> {
    static constexpr PropertyType kType = PropertyType_UInt16;
    static std::u16string Text(UINT16 v) { return platform::toUtf16(std::to_string(v)); }
};
template <>
struct BoxTraits<INT32> {
    static constexpr PropertyType kType = PropertyType_Int32;
    static std::u16string Text(INT32 v) { return platform::toUtf16(std::to_string(v)); }
};
template <>
struct BoxTraits<UINT32> {
    static constexpr PropertyType kType = PropertyType_UInt32;
    static std::u16string Text(UINT32 v) { return platform::toUtf16(std::to_string(v)); }
};
template <>
struct BoxTraits<FLOAT> {
    static constexpr PropertyType kType = PropertyType_Single;
    static std::u16string Text(FLOAT v) {
        char text[32];
        // %g keeps six significant digits, so 0.1f gives "0.1", and 1234567 gives "1.23457e+06":
        // the text is for reading and may not convert back to the same value.
        std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
        return platform::toUtf16(text);
    }
};
template <>
struct BoxTraits<boolean> {
    static constexpr PropertyType kType = PropertyType_Boolean;
    // boolean is an integer type here, so any value other than zero reads as true.
    static std::u16string Text(boolean v) { return v ? u"true" : u"false"; }
};
template <>
struct BoxTraits<TimeSpan> {
    static constexpr PropertyType kType = PropertyType_TimeSpan;
    // Duration counts units of 100 nanoseconds and is written as that bare number: one second
    // gives "10000000".
    static std::u16string Text(TimeSpan v) { return platform::toUtf16(std::to_string(v.Duration)); }
};

template <class T>
class Box final : public RuntimeObject<IPropertyValue, IReference<T>, IStringable> {
public:
    // The base depends on T, so it has to be named with its full argument list; the short form
    // used by the other boxes is not available here.
    explicit Box(T value) : RuntimeObject<IPropertyValue, IReference<T>, IStringable>(u"Windows.Foundation.IReference"), value_(value) {}
    HRESULT get_Type(PropertyType* type) override {
        if (!type) return E_POINTER;
        *type = BoxTraits<T>::kType;
        return S_OK;
    }
    HRESULT get_Value(T* value) override {
        if (!value) return E_POINTER;
        *value = value_;
        return S_OK;
    }
    // The temporary text lives until MakeString returns, and MakeString makes a string of its own
    // from it. A null out pointer is refused there.
    HRESULT ToString(HSTRING* value) override { return MakeString(BoxTraits<T>::Text(value_), value); }

private:
    const T value_;
};

// Strings do not go through Box because an HSTRING is a handle: copying it as a plain value would
// not keep the string alive.
class StringBox final : public RuntimeObject<IPropertyValue, IReference<HSTRING>, IStringable> {
public:
    // View only borrows the caller's characters; the HString member makes its own string from
    // them, so the box does not depend on the caller's handle afterwards.
    explicit StringBox(HSTRING value) : RuntimeObject(u"Windows.Foundation.IReference"), value_(View(value)) {}
    HRESULT get_Type(PropertyType* type) override {
        if (!type) return E_POINTER;
        *type = PropertyType_String;
        return S_OK;
    }
    HRESULT get_Value(HSTRING* value) override {
        if (!value) return E_POINTER;
        // The caller receives a reference of its own and has to release it with
        // WindowsDeleteString.
        return WindowsDuplicateString(value_.Get(), value);
    }
    HRESULT ToString(HSTRING* value) override { return get_Value(value); }

private:
    const HString value_;
};

// It does not offer IStringable, so ObjectToString falls back to the runtime class name for it.
class SingleArrayBox final : public RuntimeObject<IPropertyValue, IReferenceArray<FLOAT>> {
public:
    SingleArrayBox(UINT32 length, const FLOAT* values)
        : RuntimeObject(u"Windows.Foundation.IReferenceArray`1<Single>"), values_(values, values + length) {}
    HRESULT get_Type(PropertyType* type) override {
        if (!type) return E_POINTER;
        *type = PropertyType_SingleArray;
        return S_OK;
    }
    // Returns a fresh copy that the caller frees with CoTaskMemFree. Three values take 12 bytes;
    // an empty array still allocates one element, so its pointer is not null while its length is
    // 0. The length is set last and stays 0 if the allocation fails.
    HRESULT get_Value(UINT32* length, FLOAT** value) override {
        if (!length || !value) return E_POINTER;
        *length = 0;
        *value = static_cast<FLOAT*>(CoTaskMemAlloc(sizeof(FLOAT) * (values_.empty() ? 1 : values_.size())));
        if (!*value) return E_OUTOFMEMORY;
        if (!values_.empty()) std::memcpy(*value, values_.data(), sizeof(FLOAT) * values_.size());
        *length = static_cast<UINT32>(values_.size());
        return S_OK;
    }

private:
    const std::vector<FLOAT> values_;
};

class PropertyValueStatics final : public Statics<IPropertyValueStatics> {
public:
    PropertyValueStatics() : RuntimeObject(u"Windows.Foundation.PropertyValue") {}
    HRESULT CreateUInt16(UINT16 value, IInspectable** boxed) override { return MakeInspectable<Box<UINT16>>(boxed, value); }
    HRESULT CreateInt32(INT32 value, IInspectable** boxed) override { return MakeInspectable<Box<INT32>>(boxed, value); }
    HRESULT CreateUInt32(UINT32 value, IInspectable** boxed) override { return MakeInspectable<Box<UINT32>>(boxed, value); }
    HRESULT CreateSingle(FLOAT value, IInspectable** boxed) override { return MakeInspectable<Box<FLOAT>>(boxed, value); }
    HRESULT CreateBoolean(boolean value, IInspectable** boxed) override { return MakeInspectable<Box<boolean>>(boxed, value); }
    HRESULT CreateString(HSTRING value, IInspectable** boxed) override { return MakeInspectable<StringBox>(boxed, value); }
    HRESULT CreateTimeSpan(TimeSpan value, IInspectable** boxed) override { return MakeInspectable<Box<TimeSpan>>(boxed, value); }
    HRESULT CreateSingleArray(UINT32 length, const FLOAT* value, IInspectable** boxed) override {
        // A null pointer is accepted with length 0 and makes an empty array; with any other length
        // the box would read through null.
        if (!value && length) return E_POINTER;
        return MakeInspectable<SingleArrayBox>(boxed, length, value);
    }
};

// Keys are compared by UTF-16 code units, so "Name" and "name" are two entries, and a null key is
// the same as the empty one.
class PropertySet final : public RuntimeObject<IPropertySet, IStringable> {
public:
    PropertySet() : RuntimeObject(u"Windows.Foundation.Collections.PropertySet") {}
    HRESULT Lookup(HSTRING key, IInspectable** value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        std::lock_guard lock(mutex_);
        auto it = items_.find(std::u16string(View(key)));
        if (it == items_.end()) return E_BOUNDS;
        // The caller's reference is taken while the lock is held, so a Remove on another thread
        // cannot release the object between the search and the copy.
        return it->second.CopyTo(value);
    }
    HRESULT get_Size(UINT32* size) override {
        if (!size) return E_POINTER;
        std::lock_guard lock(mutex_);
        *size = static_cast<UINT32>(items_.size());
        return S_OK;
    }
    HRESULT HasKey(HSTRING key, boolean* found) override {
        if (!found) return E_POINTER;
        std::lock_guard lock(mutex_);
        *found = items_.count(std::u16string(View(key))) != 0;
        return S_OK;
    }
    HRESULT Insert(HSTRING key, IInspectable* value, boolean* replaced) override {
        if (!replaced) return E_POINTER;
        // Building the key and the map node can throw for lack of memory; the handler turns that
        // into an HRESULT, because callers of this interface expect no exceptions.
        try {
            std::lock_guard lock(mutex_);
            // inserted is false when the key was already there, so inserting "a" twice reports
            // replaced as false and then true. The map holds a reference to the value in both
            // cases.
            auto [it, inserted] = items_.insert_or_assign(std::u16string(View(key)), ATL::CComPtr<IInspectable>(value));
            *replaced = !inserted;
        } catch (...) {
            return CurrentExceptionHResult();
        }
        return S_OK;
    }
    HRESULT Remove(HSTRING key) override {
        // Locals are destroyed in reverse order, so this must stay declared before the lock. The
        // last release may run a destructor that calls back into this set, and locking the mutex
        // again on the same thread would be undefined.
        ATL::CComPtr<IInspectable> removed;  // released outside the lock
        std::lock_guard lock(mutex_);
        auto it = items_.find(std::u16string(View(key)));
        if (it == items_.end()) return E_BOUNDS;
        // This second reference keeps the object alive when erase drops the one held by the map.
        removed = it->second;
        items_.erase(it);
        return S_OK;
    }
    HRESULT Clear() override {
        // Declared before the lock for the same reason as in Remove: the swap empties the set
        // under the lock, and the values are released after it is unlocked.
        std::map<std::u16string, ATL::CComPtr<IInspectable>> removed;
        std::lock_guard lock(mutex_);
        removed.swap(items_);
        return S_OK;
    }
    // The result is a snapshot in key order: later changes to the set do not show in it.
    HRESULT GetKeys(IVectorView<HSTRING>** keys) override {
        if (!keys) return E_POINTER;
        *keys = nullptr;
        ATL::CComPtr<IVector<HSTRING>> vector;
        HRESULT hr = MakeVector(&vector);
        if (FAILED(hr)) return hr;
        std::vector<std::u16string> names;
        {
            // Only the names are copied under the lock; the calls into the vector come after it,
            // so the mutex is not held while other objects run.
            std::lock_guard lock(mutex_);
            for (const auto& item : items_) names.push_back(item.first);
        }
        for (const std::u16string& name : names) {
            HString text(name);
            if (FAILED(hr = vector->Append(text.Get()))) return hr;
        }
        return vector->GetView(keys);
    }
    HRESULT ToString(HSTRING* value) override { return MakeString(u"Windows.Foundation.Collections.PropertySet", value); }

private:
    std::mutex mutex_;
    std::map<std::u16string, ATL::CComPtr<IInspectable>> items_;  // guarded by mutex_
};

class PropertySetFactory final : public Statics<IActivationFactory> {
public:
    PropertySetFactory() : RuntimeObject(u"Windows.Foundation.Collections.PropertySet") {}
    // Each call makes a new, empty set; nothing is shared between instances.
    HRESULT ActivateInstance(IInspectable** instance) override { return MakeInspectable<PropertySet>(instance); }
};

}  // namespace

// Both functions match the signature of the maker column in the activation table, which is how a
// class name leads here.
HRESULT MakePropertySetFactory(IInspectable** factory) { return MakeInspectable<PropertySetFactory>(factory); }
HRESULT MakePropertyValueStatics(IInspectable** factory) { return MakeInspectable<PropertyValueStatics>(factory); }

}  // namespace platform::winrt::detail
