// Exceptions, records, the video format table and scope traces.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "kiv/CoreTypes.h"
#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"
#include "platform/errors.h"

namespace {

TEST(CoreExceptions, TextsAndStatuses) {
    // One exception to raise, with the text and status expected from it. The throw sits in a
    // callable so that each row keeps its own concrete type.
    struct Case {
        const char* label;
        std::function<void()> raise;
        std::string what;
        kztStatus status;  // 1: no status
    };
    // A status is appended to the text in parentheses, as in "CameraException: x (-203)"; the
    // plain exception has no such suffix. Without arguments, the unsupported exception supplies
    // its own text and -2.
    const std::vector<Case> cases = {
        {"camera", [] { throw kiv::CameraException("x"); }, "CameraException: x", 1},
        {"status", [] { throw kiv::CameraStatusException("x", -203); }, "CameraException: x (-203)", -203},
        {"unsupported", [] { throw kiv::UnsupportedOperationException(); },
         "CameraException: Operation not supported (-2)", -2},
        {"unsupported with text", [] { throw kiv::UnsupportedOperationException("no requirement"); },
         "CameraException: no requirement (-2)", -2},
        {"item unavailable", [] { throw kiv::ItemUnavailableException("Unsupported property", -3); },
         "CameraException: Unsupported property (-3)", -3},
        {"handle invalid", [] { throw kiv::CameraStatusException("null callback", -101); },
         "CameraException: null callback (-101)", -101},
        {"device failed", [] { throw kiv::DeviceFailedException("HXAPI failed", -201); },
         "CameraException: HXAPI failed (-201)", -201},
        {"camera gone", [] { throw kiv::CameraNotFoundException("Camera not found", -202); },
         "CameraException: Camera not found (-202)", -202},
        {"busy", [] { throw kiv::CameraStatusException("Cannot add more than 5 SDK clients.", -203); },
         "CameraException: Cannot add more than 5 SDK clients. (-203)", -203},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.raise();
            // FAIL leaves the whole test function, so the rows after a case that throws nothing
            // are not run.
            FAIL() << "nothing thrown";
        } catch (const kiv::CameraStatusException& e) {
            EXPECT_EQ(e.what(), c.what);
            EXPECT_EQ(e.Status(), c.status);
            // For the more specific types this copy keeps only the CameraStatusException part, so
            // text and status have to live there to survive it.
            const kiv::CameraStatusException copy = e;
            EXPECT_EQ(copy.what(), c.what);
            EXPECT_EQ(copy.Status(), c.status);
        } catch (const kiv::CameraException& e) {
            EXPECT_EQ(e.what(), c.what);
            // A row with a real status that arrives here has lost its status type, and fails
            // because its expected value is not 1.
            EXPECT_EQ(c.status, 1);
        }
    }
    // Not a camera exception.
    try {
        // Caught as std::invalid_argument, so callers that handle only the standard type see it
        // too.
        throw kiv::nullptr_exception("info is null");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "info is null");
    }
}

TEST(CoreExceptions, Win32MessageWithKnownAndUnknownCodes) {
    const quorin::win32::Win32Exception known("RegOpenKeyEx", 2);
    // The code is printed in hexadecimal without padding, followed by a space and the system's
    // text. That text keeps its own line end, which the next check pins.
    EXPECT_EQ(std::string(known.what()), "RegOpenKeyEx: (error 0x2) " + platform::systemMessage(2));
    EXPECT_EQ(std::string(known.what()).back(), '\n');
    // A code for which no system text is expected: the message then stops at the closing
    // parenthesis, without a trailing space.
    const quorin::win32::Win32Exception unknown("Call", 0x12345678);
    EXPECT_STREQ(unknown.what(), "Call: (error 0x12345678)");
}

TEST(CoreTypes, VideoFormatTable) {
    // Compared index by index below, so the order of the table is fixed as well as its contents. A
    // new or moved pair has to be entered here at the same position.
    const std::vector<std::pair<uint32_t, int32_t>> expected = {
        {0x20000, 4097}, {0x20001, 4100}, {0x80000, 4099}, {0x10004, 4096}, {0x10002, 5},
        {0x10003, 4},    {0x10000, 1},    {0x10001, 2},    {0x40000, 4101}};
    const auto& pairs = kiv::VideoFormatPairs();
    // Has to stop the test on a mismatch, since the loop indexes both tables with the same
    // counter.
    ASSERT_EQ(pairs.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pairs[i].first, expected[i].first);
        EXPECT_EQ(pairs[i].second, expected[i].second);
        EXPECT_EQ(kiv::VideoFormatOf(expected[i].first), expected[i].second);
    }
    // None of these is a key in the table, 0x10005 being just one past 0x10004. The lookup must
    // throw for them and not return a default.
    for (uint32_t unknown : {0u, 0x10005u, 0x30305949u}) {
        try {
            kiv::VideoFormatOf(unknown);
            FAIL() << unknown;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "ZtVideoFormat no found.");
        }
    }
}

TEST(CoreTypes, ProfileSetsAndRequests) {
    // With no profiles the stream mask stays 0, even though the second argument is true.
    EXPECT_EQ(kiv::ProfileSet::Of({}, true).streams, 0u);
    const kiv::ProfileInfo color{0x10000, 1, 640, 480, 30, 0, kiv::ClientType{1}};
    const kiv::ProfileInfo depth{0x20000, 2, 480, 360, 60, 2, kiv::ClientType{1}};
    auto handler = std::make_shared<kiv::StreamClientHandler>([](_Zt3dBufferFlag) {},
                                                              [](IZt3dBuffer*, _ZtSampleMetaData*) {});
    const auto request = kiv::StreamStartParameters::FromRequest(2, 7, 4, handler, 99, {color, depth}, 0);
    EXPECT_EQ(request.adaptiveness, kiv::ADAPTIVE);
    EXPECT_EQ(request.clientType, 2);
    EXPECT_EQ(request.priority, 4);
    EXPECT_EQ(request.clientId, 99u);
    EXPECT_FALSE(request.profileSet.sync);
    // The second fields of the two profiles, 1 for color and 2 for depth, combine to 3.
    EXPECT_EQ(request.profileSet.streams, 3u);
    EXPECT_EQ(request.profileSet.profiles, (std::vector<kiv::ProfileInfo>{color, depth}));
    // The last argument selects the mode: 0 gave ADAPTIVE above and 1 gives NOT_ADAPTIVE. An empty
    // handler and an empty profile list are accepted here.
    EXPECT_EQ(kiv::StreamStartParameters::FromRequest(1, 0, 1, {}, 1, {}, 1).adaptiveness, kiv::NOT_ADAPTIVE);
    // The request never keeps its handler alive.
    handler.reset();
    // The local pointer was the only owner, so resetting it destroys the handler. Whoever uses a
    // request has to lock the handler and check for null first.
    EXPECT_TRUE(request.handler.expired());
    EXPECT_EQ(request.handler.lock(), nullptr);

    // Empty callbacks are accepted at construction; the failure comes only when one is called.
    kiv::StreamClientHandler empty{{}, {}};
    EXPECT_THROW(empty.onMessage(ZT_3D_BUFFER_FLAG_OK), std::bad_function_call);
}

TEST(CoreTypes, ScopeGuardAndReleaser) {
    int ran = 0;
    {
        kiv::ScopeGuard guard([&] { ++ran; });
    }
    {
        kiv::ScopeGuard guard([&] { ++ran; });
        guard.Dismiss();
    }
    // Only the first guard ran its action. The dismissed one left the count at 1.
    EXPECT_EQ(ran, 1);
    struct Counted {
        int releases = 0;
        void Release() { ++releases; }
    } counted;
    kiv::Releaser{}(&counted);
    // The cast gives the null pointer a concrete type. Null must be skipped, so the count below
    // stays at 1.
    kiv::Releaser{}(static_cast<Counted*>(nullptr));
    EXPECT_EQ(counted.releases, 1);
}

TEST(CoreScopeLog, EntryAndExitRecordsFollowTheLevel) {
    struct Case {
        const char* label;
        int32_t entryLevel;
        int32_t exitLevel;
        std::vector<int> lines;  // records written
    };
    const std::vector<Case> cases = {
        {"verbose on", 2500, 2500, {39, 42}},
        {"off", 5000, 5000, {}},
        {"enabled between entry and exit", 5000, 2500, {42}},
        {"disabled between entry and exit", 2500, 5000, {39}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kivtest::RecordingLogger local;
        local.SetLevel(c.entryLevel);
        {
            kiv::ScopeLog scope("void kiv::CaptureDevice::PauseStreams()");
            // Changed while the scope is open, so its destructor meets a different level from its
            // constructor in the mixed rows.
            local.SetLevel(c.exitLevel);
        }
        const auto records = local.Records();
        // Stops on a mismatch, because the loop uses the record index to read the expected lines.
        ASSERT_EQ(records.size(), c.lines.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, 2500);
            EXPECT_EQ(records[i].message, "void kiv::CaptureDevice::PauseStreams()");
            EXPECT_EQ(records[i].file, "common/ztlog");
            EXPECT_EQ(records[i].line, c.lines[i]);
            EXPECT_EQ(records[i].function, c.lines[i] == 39 ? "kiv::ScopeLog::ScopeLog(std::basic_string<char, "
                                                              "std::char_traits<char>, std::allocator<char>>)"
                                                            : "kiv::ScopeLog::~ScopeLog()");
        }
        // Two questions are expected even when nothing is written. Reusing the answer from entry
        // would break both mixed rows.
        EXPECT_EQ(local.LevelQuestions(), 2);  // asked at entry and at exit
    }
}

TEST(CoreScopeLog, LongTextsAreCutAndOwnedTextsKept) {
    kivtest::RecordingLogger recorder;
    {
        std::string tagged = "[Depth] " + std::string(2000, 's');
        // The text has 8 + 2000 = 2008 characters. Both records are expected to hold its first
        // 1023: the tag and 1015 of the repeated letters.
        kiv::ScopeLog scope(tagged);
        tagged.assign("changed");  // the scope keeps its own copy
    }
    // Read after the inner block has closed, so that the exit record is included.
    const auto records = recorder.Records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r.message, ("[Depth] " + std::string(2000, 's')).substr(0, 1023));
}

}  // namespace
