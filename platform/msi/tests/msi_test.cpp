// The installer session and the custom-action kit: properties, context, log levels and formats.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/msi_sim.h"
#include "platform/wcautil.h"

namespace {

using namespace platform::msi;

// The log callback captures this object's address, so a Session must stay where it was constructed
// while its handle is open. A copy would also close the same handle twice.
struct Session {
    std::vector<std::string> lines;
    MSIHANDLE handle = 0;
    explicit Session(bool verbose, std::map<std::u16string, std::u16string> properties = {}) {
        handle = OpenSession({std::move(properties), verbose, [this](std::string_view l) { lines.emplace_back(l); }});
    }
    ~Session() { CloseSession(handle); }
};

TEST(MsiSession, PropertiesReadAsTheInstallerGivesThem) {
    Session s(false, {{u"CustomActionData", u"C:\\drv\\a.inf"}});
    WCHAR buffer[8];
    DWORD size = 8;
    // The value has 12 characters, so 8 are too few. The size then comes back as 12, without the
    // terminating zero, and a caller must add one before retrying.
    EXPECT_EQ(MsiGetPropertyW(s.handle, u"CustomActionData", buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    WCHAR whole[14];
    size = 14;
    ASSERT_EQ(MsiGetPropertyW(s.handle, u"CustomActionData", whole, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(whole), u"C:\\drv\\a.inf");
    size = 14;
    ASSERT_EQ(MsiGetPropertyW(s.handle, u"Unset", whole, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(MsiSetPropertyW(s.handle, u"P", u"1"), ERROR_SUCCESS);
    EXPECT_EQ(SessionProperty(s.handle, u"P"), u"1");
    EXPECT_EQ(MsiSetPropertyW(s.handle + 1000, u"P", u"1"), ERROR_INVALID_HANDLE);
}

TEST(MsiKit, OneContextAtATimeWithLevelsAndErrorLines) {
    for (bool verbose : {false, true}) {
        Session s(verbose, {{u"CustomActionData", u"svc"}});
        ASSERT_EQ(WcaInitialize(s.handle, "Act"), S_OK);
        // A second context is refused while the first is open, and the lines expected below still
        // carry the prefix "Act", not "Other".
        EXPECT_EQ(WcaInitialize(s.handle, "Other"), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE_STATE));
        // Both %ls and %S take UTF-16 text here, while %s takes narrow text; 255 under 0x%x prints
        // as 0xff.
        WcaLog(LOGMSG_STANDARD, "Service '%ls' %s %d 0x%x %S", u"Tavrix", "is", -3, 255u, u"w");
        WcaLog(LOGMSG_VERBOSE, "verbose %u", 7u);
        WcaLog(LOGMSG_TRACEONLY, "trace");
        WcaLogError(HRESULT_FROM_WIN32(1060), "Service '%ls' not found", u"x");
        LPWSTR data = nullptr;
        ASSERT_EQ(WcaGetProperty(u"CustomActionData", &data), S_OK);
        EXPECT_EQ(std::u16string(data), u"svc");
        ReleaseStr(data);
        EXPECT_EQ(WcaFinalize(0), ERROR_SUCCESS);
        WcaLog(LOGMSG_STANDARD, "after the end");
        // The trace line is expected in neither run, and the line logged after WcaFinalize is
        // missing too.
        std::vector<std::string> expected{"Act:  Service 'Tavrix' is -3 0xff w"};
        if (verbose) expected.push_back("Act:  verbose 7");
        // 1060 is 0x424, which HRESULT_FROM_WIN32 turns into 0x80070424. Error lines appear
        // whether or not the session is verbose.
        expected.push_back("Act:  Error 0x80070424: Service 'x' not found");
        EXPECT_EQ(s.lines, expected);
        EXPECT_EQ(WcaGetProperty(u"CustomActionData", &data), E_UNEXPECTED);
    }
    // Each pass of the loop finalized its context, so this refusal is about the handle and not
    // about a context still open.
    EXPECT_EQ(WcaInitialize(12345, "Act"), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WcaFinalize(1603), ERROR_INSTALL_FAILURE);
}

}  // namespace
