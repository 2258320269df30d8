/*
 * Checks the conversions between UTF-8 and UTF-16, the Win32-style calls for the same work, the
 * wide string helpers and the reader of multi-string registry data. Most cases sit in tables of
 * input and expected result, and a loop runs each row through the functions under test, with its
 * label attached to any failure. The conversions come in two kinds: strict ones that return an
 * optional, left empty on malformed input, and lenient ones that put U+FFFD in place of what is
 * broken.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"

namespace {

struct TextCase {
    const char* label;
    std::string utf8;
    std::u16string utf16;
};

const TextCase kTexts[] = {
    {"empty", "", u""},
    {"ascii", "Camera 7", u"Camera 7"},
    {"latin and cjk", "Gr\xC3\xBC\xC3\x9F \xE7\x9B\xB8\xE6\xA9\x9F", u"Gr\u00FC\u00DF \u76F8\u6A5F"},
    {"last of the basic plane", "\xEF\xBF\xBF", u"\uFFFF"},
    {"first beyond the basic plane", "\xF0\x90\x80\x80", std::u16string{0xD800, 0xDC00}},
    {"emoji", "a\xF0\x9F\x98\x80z", std::u16string{u'a', 0xD83D, 0xDE00, u'z'}},
    {"highest code point", "\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
    {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
};

TEST(Utf16Conversion, ConvertsBothWaysIncludingSurrogatePairs) {
    for (const auto& c : kTexts) {
        SCOPED_TRACE(c.label);
        // The strict result is an optional, and an empty optional is unequal to any string, so the
        // "empty" row also proves that empty text counts as success.
        EXPECT_EQ(platform::utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(platform::utf16ToUtf8(c.utf16), c.utf8);
        EXPECT_EQ(platform::toUtf16(c.utf8), c.utf16);
        EXPECT_EQ(platform::toUtf8(c.utf16), c.utf8);
    }
}

struct BadUtf8 {
    const char* label;
    std::string bytes;
    std::u16string lenient;  // one U+FFFD per broken piece
};

// A piece is the longest run that could still begin a valid sequence. E2 82 is such a run, so it
// yields one U+FFFD and the z survives. 80 can't follow E0, so E0 80 AF falls apart into three. In
// the last row C3 ends the broken F0 9F 98 but is itself kept as the lead of U+00E9.
const BadUtf8 kBadUtf8[] = {
    {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
    {"truncated two-byte sequence at the end", "a\xC3", u"a\uFFFD"},
    {"truncated three-byte sequence then ascii", "\xE2\x82z", u"\uFFFDz"},
    {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"invalid lead byte", "\xFF", u"\uFFFD"},
    {"four-byte cut by a new lead", "\xF0\x9F\x98\xC3\xA9", u"\uFFFD\u00E9"},
};

TEST(Utf16Conversion, InvalidUtf8IsRefusedStrictlyAndReplacedLeniently) {
    for (const auto& c : kBadUtf8) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(platform::utf8ToUtf16(c.bytes).has_value());
        EXPECT_EQ(platform::toUtf16(c.bytes), c.lenient);
    }
}

TEST(Utf16Conversion, UnpairedSurrogatesAreRefusedStrictlyAndReplacedLeniently) {
    // EF BF BD is U+FFFD in UTF-8. The literals before "b" and "c" are split because a hex escape
    // takes in every hex digit that follows, and both letters are hex digits.
    struct Case {
        const char* label;
        std::u16string units;
        std::string lenient;
    } cases[] = {
        {"lone high at the end", std::u16string{u'a', 0xD83D}, "a\xEF\xBF\xBD"},
        {"lone low", std::u16string{0xDE00, u'b'}, "\xEF\xBF\xBD" "b"},
        {"high followed by non-surrogate", std::u16string{0xD83D, u'c'}, "\xEF\xBF\xBD" "c"},
        {"pair in the wrong order", std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(platform::utf16ToUtf8(c.units).has_value());
        EXPECT_EQ(platform::toUtf8(c.units), c.lenient);
    }
}

TEST(Utf16Conversion, NullPointersConvertToEmpty) {
    // The casts give the null a character pointer type, so that the argument's type picks the
    // function to call.
    EXPECT_EQ(platform::toUtf16(static_cast<const char*>(nullptr)), u"");
    EXPECT_EQ(platform::toUtf8(static_cast<const WCHAR*>(nullptr)), "");
}

TEST(Win32Conversion, MultiByteToWideCharSizesCopiesAndFails) {
    const char* text = "x\xF0\x9F\x98\x80";  // x + one character outside the basic plane
    // A length of -1 means the text is nul-terminated and the nul is counted; an output size of 0
    // asks for the needed size and writes nothing.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 4);  // x, pair, NUL
    WCHAR buf[4];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, buf, 4), 4);
    EXPECT_EQ(std::u16string(buf), (std::u16string{u'x', 0xD83D, 0xDE00}));

    // Clears the last error so that the code read below must come from this call. The later checks
    // need no reset, as each expects a different code from the one before.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, buf, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", 2, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // Without the strict flag the same two bytes convert to two units, a and U+FFFD. With an
    // explicit length no nul is added.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\x80", 2, buf, 4), 2);
    EXPECT_EQ(buf[1], 0xFFFD);

    EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x1, "a", 1, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(Win32Conversion, WideCharToMultiByteSizesCopiesAndFails) {
    const WCHAR text[] = {u'x', 0xD83D, 0xDE00, 0};
    // One byte for x, four for the pair and one for the nul.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 6);
    char buf[8];
    // An explicit length of 3 leaves out the nul, so the buffer is not terminated and the string
    // below has to be built with its length.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, buf, 8, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(buf, 5), "x\xF0\x9F\x98\x80");

    const WCHAR lone[] = {0xD83D, u'a'};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, buf, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // Five bytes hold the text but not its nul, which -1 makes part of the conversion.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, 5, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    BOOL usedDefault = FALSE;
    // CP_UTF8 accepts neither a default character nor a used-default flag, even when the text
    // converts without loss.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, 8, "?", &usedDefault), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WideStrings, LengthCompareAndCopy) {
    EXPECT_EQ(platform::wcslen(u"abc"), 3u);
    EXPECT_EQ(platform::wcsnlen(u"abc", 2), 2u);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_LT(platform::wcscmp(u"abc", u"abd"), 0);
    EXPECT_GT(platform::wcscmp(u"abc", u"ab"), 0);
    EXPECT_EQ(platform::wcsncmp(u"abcX", u"abcY", 3), 0);

    EXPECT_EQ(platform::wcsicmp(u"Software\\Classes", u"SOFTWARE\\classes"), 0);
    EXPECT_EQ(platform::compareNoCase(u"\u00E9t\u00E9", u"\u00C9T\u00C9"), 0);  // Latin-1
    EXPECT_EQ(platform::compareNoCase(u"\u0434\u0430", u"\u0414\u0410"), 0);    // Cyrillic
    // In this run capitals have odd code points and small letters even ones, the reverse of U+0100
    // and U+0101, so folding by setting the lowest bit would fail here.
    EXPECT_EQ(platform::compareNoCase(u"\u0142", u"\u0141"), 0);                // Latin Extended-A, odd run
    // Case is ignored first, then the shorter text sorts before the longer one that it begins.
    EXPECT_LT(platform::compareNoCase(u"ab", u"ABC"), 0);

    // Four units leave room for three characters and the nul. Text that doesn't fit is cut and
    // reported as false; a size of 0 has no room even for the nul, so empty text fails too.
    WCHAR field[4];
    EXPECT_TRUE(platform::copyString(field, 4, u"abc"));
    EXPECT_EQ(std::u16string(field), u"abc");
    EXPECT_FALSE(platform::copyString(field, 4, u"abcd"));
    EXPECT_EQ(std::u16string(field), u"abc");  // cut, still terminated
    EXPECT_FALSE(platform::copyString(field, 0, u""));
}

// The bytes of UTF-16 text as a registry value holds them (little-endian).
std::vector<BYTE> bytesOf(std::u16string_view text) {
    std::vector<BYTE> out;
    for (char16_t c : text) {
        // Low byte first: U+76F8 becomes F8 76.
        out.push_back(BYTE(c & 0xFF));
        out.push_back(BYTE(c >> 8));
    }
    return out;
}

TEST(MultiString, EntriesAreReadWithinTheSize) {
    struct Case {
        const char* label;
        std::u16string_view text;
        size_t size;  // bytes to read, 0: all
        std::vector<std::u16string> entries;
    };
    // Texts with inner nuls carry an explicit length in units, as a view made from a bare pointer
    // would end at the first nul. Sizes are in bytes: 7 of the 8 bytes of "ab" and two nuls make
    // three whole units, and 4 bytes of "abc" reach only "ab", which still counts as an entry.
    const Case cases[] = {
        {"empty", u"", 0, {}},
        {"two entries", std::u16string_view(u"USB\\VID_1\0ROOT\\CAM\0\0", 20), 0, {u"USB\\VID_1", u"ROOT\\CAM"}},
        {"stops at the empty entry", std::u16string_view(u"a\0\0b\0\0", 6), 0, {u"a"}},
        {"last entry without its nul", u"ab", 0, {u"ab"}},
        {"odd size drops the half unit", std::u16string_view(u"ab\0\0", 4), 7, {u"ab"}},
        {"cut inside an entry", std::u16string_view(u"abc\0\0", 5), 4, {u"ab"}},
        {"non-ascii", std::u16string_view(u"\u00E9\u76F8\0\0", 4), 0, {u"\u00E9\u76F8"}},
    };
    for (const auto& c : cases) {
        const std::vector<BYTE> bytes = bytesOf(c.text);
        // For the empty row both sizes are 0, and data() of an empty vector may be null.
        EXPECT_EQ(platform::multiStringEntries(bytes.data(), c.size ? c.size : bytes.size()), c.entries)
            << c.label;
    }
}

}  // namespace
