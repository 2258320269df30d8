#include "platform/errors.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/hresult.h"
#include "platform/strings.h"

namespace {

TEST(LastError, IsKeptPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Neither expected code equals this start value, so a thread that failed to store its reading
    // would be noticed.
    DWORD seenByOther = 12345;
    std::thread other([&] {
        seenByOther = GetLastError();
        // Set after the reading, with a code unlike the one above: if the value were shared, the
        // last check would find ERROR_BUSY.
        SetLastError(ERROR_BUSY);
    });
    // The join must come before seenByOther is read; it orders the two threads' accesses.
    other.join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

std::string formatW(DWORD code, DWORD extraFlags = 0) {
    LPWSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer that the
    // call fills, hence the cast and the size 0.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER | extraFlags,
                             nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (n == 0) return "<none>";
    std::string result = platform::toUtf8(std::u16string_view(text, n));
    // Reads the terminator just past the n counted characters, so it has to run before the text is
    // freed.
    EXPECT_EQ(text[n], 0);
    EXPECT_EQ(LocalFree(text), nullptr);
    return result;
}

TEST(FormatMessage, GivesSystemTexts) {
    // The last two rows have the top bit set: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) is
    // 0x80070002 and must give the text of plain code 2.
    const struct {
        DWORD code;
        const char* text;
    } cases[] = {
        {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
        {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
        {ERROR_BADDB, "The configuration registry database is corrupt.\r\n"},
        {WAIT_TIMEOUT, "The wait operation timed out.\r\n"},
        {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), "The system cannot find the file specified.\r\n"},
        {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatW(c.code), c.text) << c.code;
        EXPECT_EQ(platform::systemMessage(c.code), c.text) << c.code;
    }
}

TEST(FormatMessage, EveryListedCodeHasAText) {
    const DWORD codes[] = {ERROR_SUCCESS,          ERROR_FILE_NOT_FOUND,     ERROR_PATH_NOT_FOUND,
                           ERROR_ACCESS_DENIED,    ERROR_INVALID_HANDLE,     ERROR_NOT_ENOUGH_MEMORY,
                           ERROR_INVALID_DATA,     ERROR_OUTOFMEMORY,        ERROR_INVALID_PARAMETER,
                           ERROR_INSUFFICIENT_BUFFER, ERROR_MORE_DATA,       ERROR_NO_MORE_ITEMS,
                           ERROR_TIMEOUT,          ERROR_ALREADY_EXISTS,     ERROR_BADDB,
                           ERROR_BADKEY,           ERROR_CANTREAD,           ERROR_CANTWRITE,
                           ERROR_KEY_DELETED,      ERROR_DEVICE_NOT_CONNECTED, ERROR_NOT_SUPPORTED,
                           ERROR_BUSY,             ERROR_GEN_FAILURE,        ERROR_NO_MATCH,
                           ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_MARKED_FOR_DELETE, WAIT_TIMEOUT};
    for (DWORD code : codes) {
        const std::string text = platform::systemMessage(code);
        // Must stop the test on failure: for an empty text, size() - 2 would wrap around and
        // substr would throw.
        ASSERT_GT(text.size(), 2u) << code;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << code;
    }
}

TEST(FormatMessage, ReportsUnknownCodesAndShortBuffers) {
    // Cleared first, so that the code read two lines down can only come from the lookup.
    SetLastError(0);
    EXPECT_EQ(formatW(0x12345), "<none>");
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(platform::systemMessage(0x12345), "");

    // "Access is denied." with its line break is 19 characters, 20 with the terminator, so 8 bytes
    // cannot hold it.
    char small[8];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, sizeof small, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    char enough[64];
    // The returned length of 19 leaves out the terminator.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, enough, sizeof enough,
                             nullptr),
              19u);
    EXPECT_STREQ(enough, "Access is denied.\r\n");

    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "text", 0, 0, enough, sizeof enough, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(FormatMessage, MaxWidthMaskDropsTheLineBreak) {
    EXPECT_EQ(formatW(ERROR_ACCESS_DENIED, FORMAT_MESSAGE_MAX_WIDTH_MASK), "Access is denied.");
}

}  // namespace
