/*
 * Keeps items in a state block that the vector, its views and its iterators share through a
 * shared_ptr, so a view or iterator stays usable after the vector itself is released. The block
 * counts changes; a view or iterator remembers the count it was made with and compares it under
 * the lock on each call, which avoids copying the items. Edits go through Change_, which alters
 * the items and raises the count in one locked step, then calls the handlers with no lock held.
 * Element<T> hides how interface pointers and HSTRINGs are stored, handed out and compared.
 */
#pragma once
// The observable vector of the Windows Runtime, for elements that are interface pointers or
// HSTRINGs: IVector, IObservableVector and IIterable. Views and iterators belong to the vector as
// it was when they were made: after any change they answer E_CHANGED_STATE.
//
// Thread-safety: every operation may run on any thread; one mutex guards the items and the change
// count; change handlers run outside it, on the changing thread.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/winrt_foundation.h"

namespace platform::winrt {

namespace detail {

// Left undefined on purpose of the two specializations below: a vector of another element type,
// such as INT32, does not compile.
template <class T>
struct Element;
// Interface pointers are held in a CComPtr, so the vector owns one reference per slot, and a null
// pointer is a valid item.
template <class I>
struct Element<I*> {
    using Held = ATL::CComPtr<I>;
    static Held Hold(I* item) { return Held(item); }
    // CopyTo adds a reference for the caller, who must release it.
    static HRESULT Give(const Held& held, I** out) { return held.CopyTo(out); }
    // Compares raw pointers and does not query for IUnknown, so only the very same interface
    // pointer matches.
    static bool Same(const Held& held, I* item) { return held.p == item; }
};
template <>
struct Element<HSTRING> {
    using Held = HString;
    // Builds a string of its own from the caller's characters, so the caller may delete its
    // HSTRING afterwards.
    static Held Hold(HSTRING item) { return HString(View(item)); }
    static HRESULT Give(const Held& held, HSTRING* out) {
        if (!out) return E_POINTER;
        // The caller receives its own handle and frees it with WindowsDeleteString; the stored one
        // stays with the vector.
        return WindowsDuplicateString(held.Get(), out);
    }
    // Compares text, so two separate handles that both hold "abc" are the same item.
    static bool Same(const Held& held, HSTRING item) { return held.View() == View(item); }
};

class VectorChangedArgs final
    : public RuntimeObject<ABI::Windows::Foundation::Collections::IVectorChangedEventArgs> {
public:
    // Takes the index by value, which freezes it for the handlers even though Change_ holds it by
    // reference.
    VectorChangedArgs(ABI::Windows::Foundation::Collections::CollectionChange change, UINT32 index)
        : RuntimeObject(u"Windows.Foundation.Collections.VectorChangedEventArgs"), change_(change), index_(index) {}
    HRESULT get_CollectionChange(ABI::Windows::Foundation::Collections::CollectionChange* change) override {
        if (!change) return E_POINTER;
        *change = change_;
        return S_OK;
    }
    HRESULT get_Index(UINT32* index) override {
        if (!index) return E_POINTER;
        *index = index_;
        return S_OK;
    }

private:
    ABI::Windows::Foundation::Collections::CollectionChange change_;
    UINT32 index_;
};

// What a vector and its views and iterators share.
template <class T>
struct VectorState {
    // Held for short steps only. It is not recursive, so code that runs under it must not call
    // back into the vector.
    std::mutex mutex;
    std::vector<typename Element<T>::Held> items;  // guarded by mutex
    uint64_t changes = 0;                          // guarded by mutex
};

template <class T>
class VectorIterator final : public RuntimeObject<ABI::Windows::Foundation::Collections::IIterator<T>> {
public:
    // The count comes from the maker and is not read here. If the vector changes between that
    // reading and this construction, the iterator starts out stale and answers E_CHANGED_STATE
    // instead of walking newer items.
    VectorIterator(std::shared_ptr<VectorState<T>> state, uint64_t changes)
        : RuntimeObject<ABI::Windows::Foundation::Collections::IIterator<T>>(
              u"Windows.Foundation.Collections.IIterator"),
          state_(std::move(state)), changes_(changes) {}
    HRESULT get_Current(T* current) override {
        if (!current) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        // Checked in the same locked section as the access below; otherwise a change could slip in
        // between the check and the read.
        if (state_->changes != changes_) return E_CHANGED_STATE;
        if (index_ >= state_->items.size()) return E_BOUNDS;
        return Element<T>::Give(state_->items[index_], current);
    }
    HRESULT get_HasCurrent(boolean* hasCurrent) override {
        if (!hasCurrent) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        if (state_->changes != changes_) return E_CHANGED_STATE;
        *hasCurrent = index_ < state_->items.size();
        return S_OK;
    }
    HRESULT MoveNext(boolean* hasCurrent) override {
        if (!hasCurrent) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        if (state_->changes != changes_) return E_CHANGED_STATE;
        // Stops at the end and does not run past it. With two items the index goes 0, 1, 2 and the
        // calls return true, then false; further calls leave it at 2 and return false again.
        if (index_ < state_->items.size()) ++index_;
        *hasCurrent = index_ < state_->items.size();
        return S_OK;
    }

private:
    std::shared_ptr<VectorState<T>> state_;
    uint64_t changes_;
    size_t index_ = 0;  // one thread at a time, as for any iterator
};

// Finds the first equal item by a linear search. The caller must hold the state's mutex. A miss is
// S_OK with index 0 and found false, so the index means nothing until found is checked: in A, B, A
// a search for A gives 0, and so does a search for C.
template <class T>
HRESULT IndexIn(const std::vector<typename Element<T>::Held>& items, T value, UINT32* index, boolean* found) {
    if (!index || !found) return E_POINTER;
    *index = 0;
    *found = false;
    for (size_t i = 0; i < items.size(); ++i)
        if (Element<T>::Same(items[i], value)) {
            *index = static_cast<UINT32>(i);
            *found = true;
            break;
        }
    return S_OK;
}

// A window on the shared items and not a copy: cheap to make, but of no use after the next
// successful change to the vector.
template <class T>
class VectorView final
    : public RuntimeObject<ABI::Windows::Foundation::Collections::IVectorView<T>,
                           ABI::Windows::Foundation::Collections::IIterable<T>> {
public:
    VectorView(std::shared_ptr<VectorState<T>> state, uint64_t changes)
        : RuntimeObject<ABI::Windows::Foundation::Collections::IVectorView<T>,
                        ABI::Windows::Foundation::Collections::IIterable<T>>(
              u"Windows.Foundation.Collections.IVectorView"),
          state_(std::move(state)), changes_(changes) {}
    HRESULT GetAt(UINT32 index, T* item) override {
        if (!item) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        if (state_->changes != changes_) return E_CHANGED_STATE;
        if (index >= state_->items.size()) return E_BOUNDS;
        return Element<T>::Give(state_->items[index], item);
    }
    HRESULT get_Size(UINT32* size) override {
        if (!size) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        if (state_->changes != changes_) return E_CHANGED_STATE;
        *size = static_cast<UINT32>(state_->items.size());
        return S_OK;
    }
    HRESULT IndexOf(T value, UINT32* index, boolean* found) override {
        std::lock_guard lock(state_->mutex);
        if (state_->changes != changes_) return E_CHANGED_STATE;
        return IndexIn<T>(state_->items, value, index, found);
    }
    HRESULT First(ABI::Windows::Foundation::Collections::IIterator<T>** first) override {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->changes != changes_) return E_CHANGED_STATE;
        }
        // Passes on the view's own count, not the current one. A change made since the lock was
        // released then shows up as a stale iterator.
        return MakeAndQuery<VectorIterator<T>>(first, state_, changes_);
    }

private:
    std::shared_ptr<VectorState<T>> state_;
    uint64_t changes_;
};

}  // namespace detail

template <class T>
class Vector final : public RuntimeObject<ABI::Windows::Foundation::Collections::IVector<T>,
                                          ABI::Windows::Foundation::Collections::IObservableVector<T>,
                                          ABI::Windows::Foundation::Collections::IIterable<T>> {
    using IVectorT = ABI::Windows::Foundation::Collections::IVector<T>;
    using IObservableT = ABI::Windows::Foundation::Collections::IObservableVector<T>;
    using Handler = ABI::Windows::Foundation::Collections::VectorChangedEventHandler<T>;
    using Change = ABI::Windows::Foundation::Collections::CollectionChange;
    using El = detail::Element<T>;

public:
    Vector()
        : RuntimeObject<IVectorT, IObservableT, ABI::Windows::Foundation::Collections::IIterable<T>>(
              u"Windows.Foundation.Collections.Vector") {}

    HRESULT GetAt(UINT32 index, T* item) override {
        if (!item) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        if (index >= state_->items.size()) return E_BOUNDS;
        return El::Give(state_->items[index], item);
    }
    HRESULT get_Size(UINT32* size) override {
        if (!size) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        *size = static_cast<UINT32>(state_->items.size());
        return S_OK;
    }
    HRESULT GetView(ABI::Windows::Foundation::Collections::IVectorView<T>** view) override {
        uint64_t changes;
        {
            std::lock_guard lock(state_->mutex);
            // Only the count is read under the lock. The view is created after the lock is
            // released, and a change in between makes it stale from the start.
            changes = state_->changes;
        }
        return MakeAndQuery<detail::VectorView<T>>(view, state_, changes);
    }
    HRESULT IndexOf(T value, UINT32* index, boolean* found) override {
        std::lock_guard lock(state_->mutex);
        return detail::IndexIn<T>(state_->items, value, index, found);
    }
    HRESULT SetAt(UINT32 index, T item) override {
        // Setting an item equal to the old one still counts as a change, so it ends views and
        // iterators and calls the handlers.
        return Change_(Change::CollectionChange_ItemChanged, index, [&](auto& items) {
            if (index >= items.size()) return E_BOUNDS;
            items[index] = El::Hold(item);
            return S_OK;
        });
    }
    HRESULT InsertAt(UINT32 index, T item) override {
        return Change_(Change::CollectionChange_ItemInserted, index, [&](auto& items) {
            // Allows index equal to the size, which appends. With three items, inserting at 3
            // works and at 4 gives E_BOUNDS, while SetAt already refuses 3.
            if (index > items.size()) return E_BOUNDS;
            items.insert(items.begin() + index, El::Hold(item));
            return S_OK;
        });
    }
    HRESULT RemoveAt(UINT32 index) override {
        return Change_(Change::CollectionChange_ItemRemoved, index, [&](auto& items) {
            if (index >= items.size()) return E_BOUNDS;
            items.erase(items.begin() + index);
            return S_OK;
        });
    }
    HRESULT Append(T item) override {
        // Filled in by the lambda, which captures it by reference. Change_ takes it by reference
        // too and reads it after the lambda has run.
        UINT32 index = 0;
        return Change_(Change::CollectionChange_ItemInserted, index, [&](auto& items) {
            // The size is taken under the lock and before the push, so it is the new item's
            // position: 3 when three items were there. Read outside the lock, it could belong to
            // another thread's append.
            index = static_cast<UINT32>(items.size());
            items.push_back(El::Hold(item));
            return S_OK;
        });
    }
    HRESULT RemoveAtEnd() override {
        UINT32 index = 0;
        return Change_(Change::CollectionChange_ItemRemoved, index, [&](auto& items) {
            if (items.empty()) return E_BOUNDS;
            // Computed before the pop, while the last item still counts: with three items the
            // handlers are told index 2.
            index = static_cast<UINT32>(items.size() - 1);
            items.pop_back();
            return S_OK;
        });
    }
    HRESULT Clear() override {
        // Clearing an empty vector also succeeds, counts as a change and reports a reset. Index 0
        // is only a filler here, as a reset concerns the whole vector.
        return Change_(Change::CollectionChange_Reset, 0, [&](auto& items) {
            items.clear();
            return S_OK;
        });
    }
    HRESULT First(ABI::Windows::Foundation::Collections::IIterator<T>** first) override {
        uint64_t changes;
        {
            std::lock_guard lock(state_->mutex);
            changes = state_->changes;
        }
        return MakeAndQuery<detail::VectorIterator<T>>(first, state_, changes);
    }

    HRESULT add_VectorChanged(Handler* handler, EventRegistrationToken* token) override {
        if (!handler || !token) return E_POINTER;
        std::lock_guard lock(handlersMutex_);
        // Counts up from 1 and does not reuse numbers, so a zeroed token matches no registration.
        // Adding one handler twice gives two tokens and two calls per change.
        token->value = ++lastToken_;
        handlers_.push_back({token->value, ATL::CComPtr<Handler>(handler)});
        return S_OK;
    }
    HRESULT remove_VectorChanged(EventRegistrationToken token) override {
        std::lock_guard lock(handlersMutex_);
        for (auto it = handlers_.begin(); it != handlers_.end(); ++it)
            if (it->token == token.value) {
                handlers_.erase(it);
                break;
            }
        // An unknown or already removed token is not an error.
        return S_OK;
    }

private:
    // Applies `change` under the lock; on success counts it and tells the handlers. `index` is read
    // after the change, so a change may set it.
    template <class F>
    HRESULT Change_(Change kind, const UINT32& index, F&& change) {
        {
            std::lock_guard lock(state_->mutex);
            HRESULT hr = change(state_->items);
            // A refused change leaves the count alone and calls no handler, so existing views and
            // iterators stay valid.
            if (FAILED(hr)) return hr;
            ++state_->changes;
        }
        // Handlers are copied out and called later without a lock, so a handler may add or remove
        // registrations or use the vector. The copies hold references; a handler removed just
        // after the copy can still get this one call.
        std::vector<ATL::CComPtr<Handler>> handlers;
        {
            std::lock_guard lock(handlersMutex_);
            for (const auto& entry : handlers_) handlers.push_back(entry.handler);
        }
        if (handlers.empty()) return S_OK;
        ATL::CComPtr<ABI::Windows::Foundation::Collections::IVectorChangedEventArgs> args;
        // The change is already made and counted at this point, so failing to build the event
        // arguments is not reported as a failure of the change.
        if (FAILED(MakeAndQuery<detail::VectorChangedArgs>(&args, kind, index))) return S_OK;
        // Results of handlers are ignored, so one that fails does not keep the next from being
        // called. Other threads may change the vector meanwhile; a handler should not assume that
        // the index still points at the same item.
        for (const auto& handler : handlers) handler->Invoke(static_cast<IObservableT*>(this), args);
        return S_OK;
    }

    struct Registration {
        INT64 token;
        ATL::CComPtr<Handler> handler;
    };
    // Created with the vector and not replaced afterwards, so the pointer itself can be read
    // without a lock.
    std::shared_ptr<detail::VectorState<T>> state_ = std::make_shared<detail::VectorState<T>>();
    // Separate from the state's mutex. Change_ releases the one before it takes the other, so the
    // two are not held together and their order cannot cause a deadlock.
    std::mutex handlersMutex_;
    std::vector<Registration> handlers_;  // guarded by handlersMutex_
    INT64 lastToken_ = 0;                 // guarded by handlersMutex_
};

// A new empty vector, as IVector<T>.
template <class T>
HRESULT MakeVector(ABI::Windows::Foundation::Collections::IVector<T>** vector) {
    return MakeAndQuery<Vector<T>>(vector);
}

}  // namespace platform::winrt
