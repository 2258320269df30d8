#pragma once
// The compositions every SDK object is built from. KZTBaseImpl to KZTBaseImpl5 give one object one
// face per interface, in the order of the template's arguments; each interface names its id as
// CUID, and the first may name one further id, CUID_EX, that its face answers too. QueryInstance(0)
// answers the first face. Release of a plain composition destroys the object at once;
// KZTAddRefImpl over a composition adds the 'BASS' face and a reference count that starts at 1.
// An object's own class may override any slot.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "kzt/KZTDefs.h"

namespace kzt::detail {

template <class I>
concept HasExtraCuid = requires {
    { I::CUID_EX } -> std::convertible_to<uint32_t>;
};

template <class First, class... Rest>
class Faces : public First, public Rest... {
    static_assert(std::is_base_of_v<KZTBase, First>, "the first face must be a KZTBase");

public:
    void* QueryInstance(uint32_t cuid) override {
        if (cuid == 0 || cuid == First::CUID) return static_cast<First*>(this);
        if constexpr (HasExtraCuid<First>) {
            if (cuid == First::CUID_EX) return static_cast<First*>(this);
        }
        void* face = nullptr;
        ((face = (face == nullptr && cuid == Rest::CUID) ? static_cast<void*>(static_cast<Rest*>(this)) : face), ...);
        return face;
    }
    void Release() override { delete this; }
    virtual ~Faces() = default;
};

}  // namespace kzt::detail

template <class I1>
class KZTBaseImpl : public kzt::detail::Faces<I1> {};
template <class I1, class I2>
class KZTBaseImpl2 : public kzt::detail::Faces<I1, I2> {};
template <class I1, class I2, class I3>
class KZTBaseImpl3 : public kzt::detail::Faces<I1, I2, I3> {};
template <class I1, class I2, class I3, class I4>
class KZTBaseImpl4 : public kzt::detail::Faces<I1, I2, I3, I4> {};
template <class I1, class I2, class I3, class I4, class I5>
class KZTBaseImpl5 : public kzt::detail::Faces<I1, I2, I3, I4, I5> {};

// Holders on different threads may release at once: the count changes atomically and exactly the
// release that brings it to 0 destroys the object.
template <class Composition>
class KZTAddRefImpl : public Composition, public KZTAddRef {
public:
    void* QueryInstance(uint32_t cuid) override {
        if (cuid == KZTAddRef::CUID) return static_cast<KZTAddRef*>(this);
        return Composition::QueryInstance(cuid);
    }
    int32_t AddRef() override { return m_refCount.fetch_add(1) + 1; }
    void Release() override {
        if (m_refCount.fetch_sub(1) == 1) delete this;
    }

protected:
    std::atomic<int32_t> m_refCount{1};
};
