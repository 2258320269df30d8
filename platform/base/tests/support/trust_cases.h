#pragma once
// The path rule's cases as one table, for the rule itself and for every loader and reader built on
// it: each case lays out folders, links and one payload file (a library, a key, a backup) in a
// fresh folder and names the path a caller would be given.

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace trusttest {

// Owner of what a case makes for "another user"; only root can hand files to it.
constexpr uid_t kOtherUser = 54321;

// A fresh folder (mode 0700, removed with everything in it) under the system's temporary folder.
class Layout {
public:
    // `payload`: the file whose bytes every case copies into place; a `program` is copied with
    // execute rights besides the case's mode.
    explicit Layout(std::string payload, bool program = false);
    ~Layout();
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    const std::string& root() const { return root_; }
    // Each makes `relative` under the root (its parents with mode 0755) and returns the full path.
    std::string folder(const std::string& relative, mode_t mode, uid_t owner = ::geteuid());
    std::string file(const std::string& relative, mode_t mode = 0644, uid_t owner = ::geteuid());
    std::string link(const std::string& relative, const std::string& target, uid_t owner = ::geteuid());
    // Runs the case's caller from `relative` (restored when the layout goes).
    void enter(const std::string& relative);

private:
    std::string payload_;
    mode_t execute_;
    std::string root_;
    std::string cwd_;
};

struct Case {
    const char* name;
    bool otherUser;  // needs files of another user: skipped unless run as root
    std::function<std::string(Layout&)> make;
    bool trusted;
    const char* fault;  // for a refusal: the end of the path its text names
};

const std::vector<Case>& PathCases();

// Why a case cannot run here, or empty.
std::string SkipReason(const Case& c);

// The case's name as a test name ("own folder" gives "own_folder"), for INSTANTIATE_TEST_SUITE_P.
std::string TestName(const Case& c);
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return TestName(info.param);
    }
};

}  // namespace trusttest
