#pragma once
// A value passed between the host's services and the plug-ins: nothing, an integer or a text.

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace brev {

class variant {
  public:
    variant() = default;
    variant(int64_t number) : kind_(kind::integer), integer_(number) {}
    variant(std::u16string text) : kind_(kind::text), text_(std::move(text)) {}
    variant(const WCHAR* text) : kind_(text ? kind::text : kind::empty), text_(text ? text : u"") {}

    bool has_value() const { return kind_ != kind::empty; }
    bool is_integer() const { return kind_ == kind::integer; }
    bool is_text() const { return kind_ == kind::text; }
    int64_t integer() const { return integer_; }
    // The value as text: the text itself, an integer in decimal, nothing for an empty value.
    std::u16string text() const;
    // The two values' texts joined.
    friend variant operator+(const variant& left, const variant& right) { return left.text() + right.text(); }

  private:
    enum class kind { empty, integer, text };
    kind kind_ = kind::empty;
    int64_t integer_ = 0;
    std::u16string text_;
};

}  // namespace brev
