/*
 * Checks the text form of GUIDs and their use as keys. The text tests go from value to string and
 * back in narrow and UTF-16 form, and then feed the parser near misses that it has to refuse. The
 * last test checks that equality, order and hash agree with each other, as std::set and
 * std::unordered_set need.
 */
#include "platform/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace {

// All 16 bytes differ, so two swapped bytes would show in the text; the last one, 0x09, also needs
// its leading zero.
constexpr GUID kSample = {0x1A2B3C4D, 0x5E6F, 0x7081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};

TEST(GuidText, FormatsRegistryFormUpperCase) {
    EXPECT_EQ(platform::guidToString(kSample), "{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}");
    EXPECT_EQ(platform::guidToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(platform::guidToU16String(kSample), u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}");
}

TEST(GuidText, RoundTripsThroughBothTextForms) {
    // The last sample is made of small numbers: 0x0002 has to be written as 0002, or the text
    // would be too short to parse.
    const GUID samples[] = {
        kSample,
        GUID_NULL,
        {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}},
    };
    for (const GUID& g : samples) {
        auto narrow = platform::parseGuid(platform::guidToString(g));
        auto wide = platform::parseGuid(platform::guidToU16String(g));
        // Asserted rather than expected, because the optionals are dereferenced below.
        ASSERT_TRUE(narrow.has_value()) << platform::guidToString(g);
        ASSERT_TRUE(wide.has_value()) << platform::guidToString(g);
        EXPECT_EQ(*narrow, g);
        EXPECT_EQ(*wide, g);
    }
}

TEST(GuidText, ParsesLowerCaseDigits) {
    auto g = platform::parseGuid("{1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809}");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, kSample);
}

TEST(GuidText, RefusesBadForms) {
    const char* bad[] = {
        "",
        "1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809",        // no braces
        "{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809",       // no closing brace
        "(1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809)",      // wrong brackets
        "{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F80}",       // one digit short
        "{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F8090}",     // one digit too many
        "{1A2B3C4D5E6F-7081-92A3-B4C5D6E7F809-}",      // dash moved
        "{1A2B3C4D-5E6F-7081-92A3B4C5D6E7F809-}",      // dash moved
        "{1A2B3C4G-5E6F-7081-92A3-B4C5D6E7F809}",      // not a hex digit
        "{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F8 9}",      // blank inside
        "{+A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}",      // sign
        " {1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}",     // leading blank
        "{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809} ",     // trailing blank
        "{0x2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}",      // hex prefix
    };
    for (const char* text : bad) EXPECT_FALSE(platform::parseGuid(text).has_value()) << '"' << text << '"';
}

TEST(GuidText, RefusesNonAsciiWideCharacters) {
    // U+FF11 is a full-width digit one; it must not be read as the digit '1'.
    EXPECT_FALSE(platform::parseGuid(u"{\uFF11A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}").has_value());
    std::u16string text = platform::guidToU16String(kSample);
    // The result is 0x0131, whose low byte 0x31 is the very '1' it replaces, so a parser that cut
    // characters to 8 bits would accept the text.
    text[1] = static_cast<char16_t>(0x0100 + u'1');  // low byte looks like '1'
    EXPECT_FALSE(platform::parseGuid(text).has_value());
}

TEST(GuidCompare, OrdersAndHashesByValue) {
    GUID a = kSample, b = kSample;
    // Only the last byte differs, 0x0A against 0x09, so both the inequality and the order must
    // look as far as the end.
    b.Data4[7] = 0x0A;
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a < b);
    GUID c = kSample;
    c.Data1 = 0x1A2B3C4C;
    EXPECT_TRUE(c < a);  // Data1 decides before Data4

    std::set<GUID> sorted = {b, a, c};
    EXPECT_EQ(*sorted.begin(), c);
    // The value a is given twice and must be kept once.
    std::unordered_set<GUID> set = {a, b, c, a};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(std::hash<GUID>{}(a), std::hash<GUID>{}(kSample));
    // Hashes of unequal values may collide in general; this pair shows that the last byte takes
    // part in the hash.
    EXPECT_NE(std::hash<GUID>{}(a), std::hash<GUID>{}(b));
}

}  // namespace
