/*
 * Runs the path rule over the shared table of cases, then checks what a caller holds after a
 * successful open. Each test writes a small payload file, builds a layout from it in a fresh
 * folder and opens a path there. Accepted files are read through the returned descriptor, not by
 * name, because the descriptor stays with the file that was checked.
 */
#include "platform/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "trust_cases.h"

namespace {

// Reads from offset 0 by way of pread, using the length so far as the next offset, so the
// descriptor's own position neither matters nor moves. A read error ends the loop like the end of
// the file does.
std::string Contents(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// caller goes on.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The payload every case puts in place.
class PayloadFile {
public:
    // The process id keeps test programs running at the same time from sharing, and removing, one
    // file.
    PayloadFile() : path_((std::filesystem::temp_directory_path() / ("hx-trust-payload-" + std::to_string(::getpid()))).string()) {
        Write(path_, "checked bytes");
    }
    ~PayloadFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class PathRule : public ::testing::TestWithParam<trusttest::Case> {};

TEST_P(PathRule, OpensOnlyWhatNoOtherUserCanChange) {
    const trusttest::Case& c = GetParam();
    if (const std::string why = trusttest::SkipReason(c); !why.empty()) GTEST_SKIP() << why;
    // Declared before the layout, and so removed after it, as the layout copies from this file.
    PayloadFile payload;
    trusttest::Layout layout(payload.path());
    const std::string path = c.make(layout);
    const platform::TrustedPath file = platform::OpenTrustedPath(path);
    if (c.trusted) {
        ASSERT_TRUE(file) << file.refusal();
        EXPECT_EQ(Contents(file.fd()), "checked bytes");
        EXPECT_TRUE(file.refusal().empty());
        EXPECT_EQ(file.path().front(), '/');
    } else {
        EXPECT_FALSE(file);
        EXPECT_NE(file.failure(), platform::TrustFailure::None);
        // The table gives just the end of the path; the layout's root goes in front because it
        // differs from run to run.
        EXPECT_NE(file.refusal().find(layout.root() + c.fault), std::string::npos) << file.refusal();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PathRule, ::testing::ValuesIn(trusttest::PathCases()),
                         trusttest::CaseName());

// What the caller reads is what was checked, whatever the name points to afterwards.
TEST(PathRuleUse, FileReplacedOrRepointedAfterTheCheck) {
    PayloadFile payload;
    trusttest::Layout layout(payload.path());
    const std::string path = layout.file("own/payload");
    const std::string linked = layout.link("own/link", path);
    const platform::TrustedPath byName = platform::OpenTrustedPath(path);
    const platform::TrustedPath byLink = platform::OpenTrustedPath(linked);
    ASSERT_TRUE(byName && byLink);

    Write(layout.root() + "/own/planted", "planted bytes");
    // The rename puts a different file under the checked name. The open descriptors still refer to
    // the old one, so both must read the first bytes.
    ASSERT_EQ(std::rename((layout.root() + "/own/planted").c_str(), path.c_str()), 0);
    EXPECT_EQ(Contents(byName.fd()), "checked bytes");
    EXPECT_EQ(Contents(byLink.fd()), "checked bytes");
    // Opened through the link, the result reports the path of the file itself.
    EXPECT_EQ(byLink.path(), path);
}

TEST(PathRuleUse, FoldersHoldTheStricterRuleThemselves) {
    PayloadFile payload;
    trusttest::Layout layout(payload.path());
    const std::string own = layout.folder("state", 0700);
    // Mode 01777 is that of a shared temporary folder: the sticky bit does not make it acceptable
    // as the folder asked for. Mode 0770 fails for its group write right.
    const std::string shared = layout.folder("shared", 01777);
    const std::string group = layout.folder("group", 0770);
    EXPECT_TRUE(platform::OpenTrustedPath(own, platform::TrustedKind::Folder));
    EXPECT_TRUE(platform::OpenTrustedPath(layout.root() + "/state/.", platform::TrustedKind::Folder));
    for (const std::string& folder : {shared, group}) {
        const platform::TrustedPath opened = platform::OpenTrustedPath(folder, platform::TrustedKind::Folder);
        EXPECT_FALSE(opened);
        EXPECT_EQ(opened.failure(), platform::TrustFailure::Untrusted);
        EXPECT_NE(opened.refusal().find(folder), std::string::npos) << opened.refusal();
    }
    const platform::TrustedPath notFolder =
        platform::OpenTrustedPath(layout.file("state/payload"), platform::TrustedKind::Folder);
    EXPECT_EQ(notFolder.failure(), platform::TrustFailure::WrongKind);
    EXPECT_EQ(platform::OpenTrustedPath("").failure(), platform::TrustFailure::Invalid);
}

}  // namespace
