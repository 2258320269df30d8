#pragma once
// A plain owning interface pointer for containers. (CComPtr's move assignment goes through its
// overloaded operator&, which releases the source, so CComPtr must not be move-assigned here.)

#include <utility>

namespace platform::mf::detail {

template <class T>
class Ref {
public:
    Ref() = default;
    Ref(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~Ref() {
        if (p_) p_->Release();
    }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    bool operator==(const Ref& o) const { return p_ == o.p_; }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace platform::mf::detail
