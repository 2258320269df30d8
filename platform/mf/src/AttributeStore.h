/*
 * Keeps typed values under GUID keys and answers the IMFAttributes calls from them. Setters pass
 * through put into Store::set, and typed getters go through getAs, which copies the value out
 * under the lock, so conversion and allocation for the caller happen after that lock is released.
 * Operations on two objects find the other store by a cast to StoreHolder and work on snapshots,
 * so they do not hold both locks at once. Keys are unique within a store because set replaces an
 * existing entry, and the comparisons rely on that.
 */
#pragma once
// The attribute store shared by every attribute-carrying object of the stand-in. Attributes<I>
// implements the IMFAttributes part of interface I (I derives from IMFAttributes) over one store;
// a mutex guards the items, so the objects can be used from several threads.

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/com.h"
#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "Ref.h"

namespace platform::mf::detail {

using Value = std::variant<UINT32, UINT64, double, GUID, std::u16string, std::vector<UINT8>, Ref<IUnknown>>;

// The case numbers are positions in Value's list of alternatives, so reordering or inserting an
// alternative there must be matched here.
inline MF_ATTRIBUTE_TYPE typeOf(const Value& v) {
    switch (v.index()) {
        case 0: return MF_ATTRIBUTE_UINT32;
        case 1: return MF_ATTRIBUTE_UINT64;
        case 2: return MF_ATTRIBUTE_DOUBLE;
        case 3: return MF_ATTRIBUTE_GUID;
        case 4: return MF_ATTRIBUTE_STRING;
        case 5: return MF_ATTRIBUTE_BLOB;
        default: return MF_ATTRIBUTE_IUNKNOWN;
    }
}

// The type counts as well as the value: a UINT32 5 and a UINT64 5 are different. Doubles compare
// with ==, so a NaN does not even match itself.
inline bool sameValue(const Value& a, const Value& b) {
    if (a.index() != b.index()) return false;
        return a == b;
}

class Store {
public:
    // Items in the order they were first set.
    std::vector<std::pair<GUID, Value>> items;
    // Recursive because a thread inside LockStore still calls getters and setters, which lock
    // again.
    std::recursive_mutex mutex;  // guards items; LockStore holds it across calls

    // Takes no lock: the caller must hold the mutex, and go on holding it while it uses the
    // pointer, since a later insertion or erasure can move the items. Null means the key is
    // absent.
    const Value* find(REFGUID key) const {
        for (auto& [k, v] : items)
            if (k == key) return &v;
        return nullptr;
    }
    // Overwriting keeps the item's position and may change its type. Setting A, B and then A again
    // leaves the order A, B.
    void set(REFGUID key, Value value) {
        std::lock_guard lock(mutex);
        for (auto& [k, v] : items)
            if (k == key) {
                v = std::move(value);
                return;
            }
        items.emplace_back(key, std::move(value));
    }
    // Returns a copy so that the caller can walk the items without holding the lock.
    std::vector<std::pair<GUID, Value>> snapshot() {
        std::lock_guard lock(mutex);
        return items;
    }
};

// Shared body of the typed getters. The output is written only on success, so a failed read leaves
// the caller's variable untouched.
template <class T>
HRESULT getAs(Store& s, REFGUID key, T* out) {
    if (!out) return E_POINTER;
    std::lock_guard lock(s.mutex);
    const Value* v = s.find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    // No conversion between types: an item stored as UINT32 cannot be read through GetUINT64.
    if (!std::holds_alternative<T>(*v)) return MF_E_INVALIDTYPE;
    *out = std::get<T>(*v);
    return S_OK;
}

// What every attribute-carrying object of this platform is, whatever its interface.
class StoreHolder {
public:
    // Being virtual, it also makes the class polymorphic, which gives an object reached by
    // dynamic_cast its own proper destruction through this base.
    virtual ~StoreHolder() = default;
    Store store_;
};

// The IUnknown methods are not implemented here and are left to the deriving class.
template <class I>
class Attributes : public I, public StoreHolder {
public:
    HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override {
        if (!type) return E_POINTER;
        std::lock_guard lock(store_.mutex);
        const Value* v = store_.find(key);
        if (!v) return MF_E_ATTRIBUTENOTFOUND;
        *type = typeOf(*v);
        return S_OK;
    }
    // The two snapshots are taken one after the other, so a change made by another thread in
    // between shows up in only one of them.
    HRESULT Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) override {
        if (!theirs || !result) return E_POINTER;
        // A cross-cast: IMFAttributes and StoreHolder are unrelated bases that meet only in the
        // complete object.
        auto* other = dynamic_cast<StoreHolder*>(theirs);
        std::vector<std::pair<GUID, Value>> mine = store_.snapshot(), their;
        if (other) {
            their = other->store_.snapshot();
        } else {
            return E_NOTIMPL;  // every store of this platform is an Attributes
        }
        // True when each item of `small` is in `big` with an equal value; extra items in `big` do
        // not matter. {A=1} is contained in {A=1, B=2}, and an empty set in anything.
        auto contained = [](const auto& small, const auto& big) {
            for (auto& [k, v] : small) {
                bool found = false;
                for (auto& [k2, v2] : big)
                    if (k2 == k) found = sameValue(v, v2);
                if (!found) return false;
            }
            return true;
        };
        switch (type) {
            case MF_ATTRIBUTES_MATCH_OUR_ITEMS: *result = contained(mine, their); break;
            case MF_ATTRIBUTES_MATCH_THEIR_ITEMS: *result = contained(their, mine); break;
            // Since keys are unique, equal sizes plus containment one way already mean equal sets.
            case MF_ATTRIBUTES_MATCH_ALL_ITEMS:
                *result = mine.size() == their.size() && contained(mine, their);
                break;
            // Only keys present on both sides can spoil the match, so two sets with no common key
            // match.
            case MF_ATTRIBUTES_MATCH_INTERSECTION: {
                bool ok = true;
                for (auto& [k, v] : mine)
                    for (auto& [k2, v2] : their)
                        if (k == k2 && !sameValue(v, v2)) ok = false;
                *result = ok;
                break;
            }
            // With three items here and two there, theirs must be contained in ours; on equal
            // sizes ours is the one tested.
            case MF_ATTRIBUTES_MATCH_SMALLER:
                *result = mine.size() <= their.size() ? contained(mine, their) : contained(their, mine);
                break;
            default: return E_INVALIDARG;
        }
        return S_OK;
    }
    HRESULT GetUINT32(REFGUID key, UINT32* value) override { return getAs(store_, key, value); }
    HRESULT GetUINT64(REFGUID key, UINT64* value) override { return getAs(store_, key, value); }
    HRESULT GetDouble(REFGUID key, double* value) override { return getAs(store_, key, value); }
    HRESULT GetGUID(REFGUID key, GUID* value) override { return getAs(store_, key, value); }
    // The length is in UTF-16 units without the terminator.
    HRESULT GetStringLength(REFGUID key, UINT32* length) override {
        std::u16string s;
        HRESULT hr = getAs(store_, key, &s);
        if (SUCCEEDED(hr) && length) *length = UINT32(s.size());
        return length ? hr : E_POINTER;
    }
    HRESULT GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) override {
        if (!value) return E_POINTER;
        std::u16string s;
        HRESULT hr = getAs(store_, key, &s);
        if (FAILED(hr)) return hr;
        // `size` counts WCHARs including the terminator: "abc" needs 4, and 3 is refused with
        // `length` left unwritten.
        if (s.size() + 1 > size) return HRESULT_FROM_WIN32(122);  // ERROR_INSUFFICIENT_BUFFER
        std::memcpy(value, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
        if (length) *length = UINT32(s.size());
        return S_OK;
    }
    // Unlike GetString, `length` is required here. On later failures `value` is null, so the
    // caller has nothing to free.
    HRESULT GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override {
        if (!value || !length) return E_POINTER;
        *value = nullptr;
        std::u16string s;
        HRESULT hr = getAs(store_, key, &s);
        if (FAILED(hr)) return hr;
        auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
        if (!out) return E_OUTOFMEMORY;
        std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
        *value = out;
        *length = UINT32(s.size());
        return S_OK;
    }
    HRESULT GetBlobSize(REFGUID key, UINT32* size) override {
        if (!size) return E_POINTER;
        std::vector<UINT8> b;
        HRESULT hr = getAs(store_, key, &b);
        if (SUCCEEDED(hr)) *size = UINT32(b.size());
        return hr;
    }
    HRESULT GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blobSize) override {
        if (!buffer) return E_POINTER;
        std::vector<UINT8> b;
        HRESULT hr = getAs(store_, key, &b);
        if (FAILED(hr)) return hr;
        // Blobs have no terminator, so a buffer of exactly the blob's size is enough.
        if (b.size() > size) return HRESULT_FROM_WIN32(122);
        if (!b.empty()) std::memcpy(buffer, b.data(), b.size());
        if (blobSize) *blobSize = UINT32(b.size());
        return S_OK;
    }
    HRESULT GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) override {
        if (!buffer || !size) return E_POINTER;
        *buffer = nullptr;
        std::vector<UINT8> b;
        HRESULT hr = getAs(store_, key, &b);
        if (FAILED(hr)) return hr;
        // An empty blob still gets one byte, so success hands out a non-null pointer to free, with
        // size 0.
        auto* out = static_cast<UINT8*>(CoTaskMemAlloc(b.empty() ? 1 : b.size()));
        if (!out) return E_OUTOFMEMORY;
        if (!b.empty()) std::memcpy(out, b.data(), b.size());
        *buffer = out;
        *size = UINT32(b.size());
        return S_OK;
    }
    HRESULT GetUnknown(REFGUID key, REFIID riid, LPVOID* object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        Ref<IUnknown> unk;
        HRESULT hr = getAs(store_, key, &unk);
        if (FAILED(hr)) return hr;
        if (!unk) return E_NOINTERFACE;
        // getAs has already dropped its lock, so the stored object's QueryInterface does not run
        // under the lock taken there.
        return unk->QueryInterface(riid, object);
    }
    // A missing key is also S_OK. Items behind the erased one move down by one index.
    HRESULT DeleteItem(REFGUID key) override {
        std::lock_guard lock(store_.mutex);
        for (auto it = store_.items.begin(); it != store_.items.end(); ++it)
            if (it->first == key) {
                store_.items.erase(it);
                // The erase invalidated `it`, so the loop must end here; unique keys leave nothing
                // more to find.
                break;
            }
        return S_OK;
    }
    HRESULT DeleteAllItems() override {
        std::lock_guard lock(store_.mutex);
        store_.items.clear();
        return S_OK;
    }
    HRESULT SetUINT32(REFGUID key, UINT32 value) override { return put(key, value); }
    HRESULT SetUINT64(REFGUID key, UINT64 value) override { return put(key, value); }
    HRESULT SetDouble(REFGUID key, double value) override { return put(key, value); }
    HRESULT SetGUID(REFGUID key, REFGUID value) override { return put(key, GUID(value)); }
    HRESULT SetString(REFGUID key, LPCWSTR value) override {
        if (!value) return E_POINTER;
        return put(key, std::u16string(value));
    }
    // A null buffer is accepted with size 0 and stores an empty blob.
    HRESULT SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override {
        if (!buffer && size) return E_POINTER;
        return put(key, std::vector<UINT8>(buffer, buffer + size));
    }
    HRESULT SetUnknown(REFGUID key, IUnknown* unknown) override { return put(key, Ref<IUnknown>(unknown)); }
    // Returns with the mutex held. The same thread must call UnlockStore once for each LockStore;
    // until then other threads block in their calls on this store.
    HRESULT LockStore() override {
        store_.mutex.lock();
        return S_OK;
    }
    HRESULT UnlockStore() override {
        store_.mutex.unlock();
        return S_OK;
    }
    HRESULT GetCount(UINT32* items) override {
        if (!items) return E_POINTER;
        std::lock_guard lock(store_.mutex);
        *items = UINT32(store_.items.size());
        return S_OK;
    }
    // Indexes shift when items are deleted, so hold LockStore from GetCount to the end of a walk
    // if other threads may change the store.
    HRESULT GetItemKeyByIndex(UINT32 index, GUID* key) override {
        if (!key) return E_POINTER;
        std::lock_guard lock(store_.mutex);
        if (index >= store_.items.size()) return E_INVALIDARG;
        *key = store_.items[index].first;
        return S_OK;
    }
    // Replaces the destination's items instead of merging into them.
    HRESULT CopyAllItems(IMFAttributes* dest) override {
        if (!dest) return E_POINTER;
        auto* other = dynamic_cast<StoreHolder*>(dest);
        if (!other) return E_NOTIMPL;
        // Copied before the destination is locked, so two threads copying in opposite directions
        // do not wait on each other here, and copying a store onto itself works.
        auto items = store_.snapshot();
        std::lock_guard lock(other->store_.mutex);
        other->store_.items = std::move(items);
        return S_OK;
    }

protected:
    // The argument's type picks the alternative of Value, and with it the type that getters must
    // ask for. Running out of memory while storing becomes an HRESULT, as COM callers expect no
    // exceptions.
    template <class V>
    HRESULT put(REFGUID key, V&& value) {
        try {
            store_.set(key, Value(std::forward<V>(value)));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
};

}  // namespace platform::mf::detail
