// Named mutexes seen across processes, mailslots, the user name and the process id.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/account.h"
#include "platform/file.h"
#include "platform/mailslot.h"
#include "platform/strings.h"
#include "platform/synch.h"
#include "platform/thread.h"

namespace {

namespace fs = std::filesystem;

// Each test has its own runtime folder.
class Ipc : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so it needs the writable string, and it makes
    // the folder with mode 0700. A folder open to others would be refused as the runtime folder.
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hxipc-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ::setenv("HX_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // The handles are closed first, while the folder they were made under and the setting that
        // names it still exist.
        for (HANDLE h : handles_) CloseHandle(h);
        ::unsetenv("HX_RUNTIME_DIR");
        fs::remove_all(dir_);
    }
    // Records a handle for TearDown and passes it through, so it can wrap the creating call. Both
    // failure values are skipped: the mutex calls give null, the file and mailslot calls
    // INVALID_HANDLE_VALUE. Tests read GetLastError after it, so nothing in here may change the
    // last error.
    HANDLE keep(HANDLE h) {
        if (h && h != INVALID_HANDLE_VALUE) handles_.push_back(h);
        return h;
    }
    // Closes a handle in the middle of a test. It is taken off the list first, or TearDown would
    // close it a second time.
    void close(HANDLE h) {
        std::erase(handles_, h);
        EXPECT_TRUE(CloseHandle(h));
    }

    // A child process that holds the named mutex until the test closes its pipe.
    struct Holder {
        pid_t pid = -1;
        // Write end of the pipe the child is blocked on; closing it lets the child exit.
        int release = -1;
    };
    // Forks a child that creates the mutex and reports one letter through the ready pipe: 'n' for
    // new, 'e' for already there, 'f' for failed. The parent returns only after reading that
    // letter, so the mutex exists by then. The caller must hand the result to end, which lets the
    // child go and reaps it.
    Holder holdInChild(const char16_t* name) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            HANDLE m = CreateMutexW(nullptr, FALSE, name);
            const char answer = m ? (GetLastError() == ERROR_ALREADY_EXISTS ? 'e' : 'n') : 'f';
            (void)!::write(ready[1], &answer, 1);
            // Blocks until the last write end of the pipe is closed. The child closed its own copy
            // above; with that still open it would wait for itself for ever.
            char c;
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // A child that dies before answering makes the read return 0 and leaves this at 0, which
        // fails the check for 'n'.
        char answer = 0;
        EXPECT_EQ(::read(ready[0], &answer, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(answer, 'n');
        return {pid, release[1]};
    }
    // The pipe is closed before the wait: the child exits only once its read returns, so waiting
    // first would hang.
    void end(Holder& holder) {
        ::close(holder.release);
        int status = 0;
        EXPECT_EQ(::waitpid(holder.pid, &status, 0), holder.pid);
    }

    fs::path dir_;
    std::vector<HANDLE> handles_;
};

TEST_F(Ipc, ANamedMutexExistsWhileAnyProcessHoldsIt) {
    const char16_t* name = u"kztnotification_run_mutex";
    // Nobody has made the name yet, and opening must not create it.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    Holder holder = holdInChild(name);
    HANDLE opened = keep(OpenMutexW(SYNCHRONIZE, FALSE, name));
    ASSERT_NE(opened, nullptr);
    // Ours now too: a second creator here and one in another process see it exist.
    HANDLE created = keep(CreateMutexW(nullptr, TRUE, name));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Both handles of this process go first, which leaves the child as the only holder; the name
    // disappears when that process ends, although it never closed its handle.
    close(created);
    close(opened);
    end(holder);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Made here first: the other process's creator is told it exists.
    HANDLE mine = keep(CreateMutexW(nullptr, FALSE, name));
    // The failed open above left ERROR_FILE_NOT_FOUND, so a create that makes a new mutex has to
    // reset the last error itself. That is how callers tell new from existing.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        HANDLE m = CreateMutexW(nullptr, FALSE, name);
        // 'x' covers both a failed create and one that believed the mutex was new.
        const char answer = m && GetLastError() == ERROR_ALREADY_EXISTS ? 'e' : 'x';
        (void)!::write(ready[1], &answer, 1);
        ::_exit(0);
    }
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'e');
    ::close(ready[0]);
    ::close(ready[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Closed only after the child is done, so the name was held here for the whole of its create.
    close(mine);

    // The lock file is the owner's only.
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "mutex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Ipc, NamedMutexBadNamesAndKinds) {
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Takes the name with an object of another kind. Opening it as a mutex must then say
    // ERROR_INVALID_HANDLE, not that the name is missing.
    HANDLE event = keep(CreateEventW(nullptr, TRUE, FALSE, u"an event"));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"an event"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    const std::u16string tooLong(300, u'x');
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    // Separators and dots stay inside the mutex folder.
    HANDLE odd = keep(CreateMutexW(nullptr, FALSE, u"Global\\..\\..\\x/y"));
    ASSERT_NE(odd, nullptr);
    // A name that escaped through its dots or slashes would leave a second entry in the runtime
    // folder.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename(), "mutex") << entry.path();
    // A runtime folder open to others is refused.
    ::chmod(dir_.c_str(), 0777);
    // The folder is checked again on this create, although earlier ones in the same folder
    // succeeded.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"another"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    ::chmod(dir_.c_str(), 0700);
}

TEST_F(Ipc, MailslotCarriesWholeMessagesInOrder) {
    const char16_t* name = u"\\\\.\\mailslot\\someone\\pnt_mailslot";
    // A writer cannot come before the reader: the open finds no mailslot and does not make one.
    EXPECT_EQ(CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE reader = keep(CreateMailslotW(name, 0, 0, nullptr));
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // A mailslot has a single reader, so a second create of the name fails while the first is
    // open.
    EXPECT_EQ(CreateMailslotW(name, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "mailslot" / "someone").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Spelled with other capitals than the reader's name, and still it must reach the same
    // mailslot.
    HANDLE writer = keep(CreateFileW(u"\\\\.\\MailSlot\\someone\\pnt_mailslot", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(writer, "first", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    EXPECT_TRUE(WriteFile(writer, "second message", 14, &n, nullptr));

    char buffer[64] = {};
    // Four bytes are too few for "first". The failed read must leave the message queued, as the
    // next read gets it whole.
    EXPECT_FALSE(ReadFile(reader, buffer, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "first");
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "second message");
    // The mailslot was made with timeout 0, so a read of an empty one fails at once and does not
    // wait.
    EXPECT_FALSE(ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    // Each end works one way only.
    EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ReadFile(writer, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // A re-created mailslot is not reached through the old writer's handle.
    close(reader);
    EXPECT_FALSE(WriteFile(writer, "lost", 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    reader = keep(CreateMailslotW(name, 0, 0, nullptr));
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The same name has a reader again, yet the old handle stays dead; a writer has to open the
    // mailslot anew.
    EXPECT_FALSE(WriteFile(writer, "lost", 4, &n, nullptr));
    HANDLE again = keep(CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(again, "found", 5, &n, nullptr));
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
    // Getting "found" as the first message also shows that neither "lost" was delivered.
    EXPECT_EQ(std::string(buffer, n), "found");
}

TEST_F(Ipc, MailslotRefusals) {
    struct Case {
        const char16_t* name;
        DWORD timeout;
        DWORD error;
    };
    // Kept in a variable of its own because the cases store only a pointer to the text.
    const std::u16string longName = u"\\\\.\\mailslot\\" + std::u16string(120, u'n');
    // The name rows cover an empty name, an empty part, a "..", a slash and another prefix. The
    // row with 100 has a good name but asks reads to wait, and only timeout 0 is taken.
    const std::vector<Case> cases = {
        {u"\\\\.\\mailslot\\", 0, ERROR_INVALID_NAME},
        {u"\\\\.\\mailslot\\a\\\\b", 0, ERROR_INVALID_NAME},
        {u"\\\\.\\mailslot\\..\\b", 0, ERROR_INVALID_NAME},
        {u"\\\\.\\mailslot\\a/b", 0, ERROR_INVALID_NAME},
        {u"\\\\.\\pipe\\a", 0, ERROR_INVALID_NAME},
        {u"\\\\.\\mailslot\\a", 100, ERROR_INVALID_PARAMETER},
        {longName.c_str(), 0, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::toUtf8(c.name));
        EXPECT_EQ(CreateMailslotW(c.name, 0, c.timeout, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Reading goes through CreateMailslotW only. No such mailslot exists here, so the error also
    // shows that the access is judged before the name is looked up.
    EXPECT_EQ(CreateFileW(u"\\\\.\\mailslot\\a", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A dead reader's socket is replaced.
    const pid_t pid = ::fork();
    if (pid == 0) {
        HANDLE h = CreateMailslotW(u"\\\\.\\mailslot\\stale", 0, 0, nullptr);
        ::_exit(h == INVALID_HANDLE_VALUE ? 1 : 0);  // exits without closing it: the socket stays
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The name is still taken on disk but no process reads it, so the create below must succeed
    // and not report ERROR_ALREADY_EXISTS.
    ASSERT_TRUE(fs::exists(dir_ / "mailslot" / "stale"));
    EXPECT_NE(keep(CreateMailslotW(u"\\\\.\\mailslot\\stale", 0, 0, nullptr)), INVALID_HANDLE_VALUE);
}

TEST(Account, UserNameAndProcessId) {
    // The number of the user id is the expected name where the user has no passwd entry.
    std::string expected = std::to_string(::geteuid());
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) expected = entry->pw_name;
    WCHAR name[256] = {};
    DWORD size = 256;
    ASSERT_TRUE(GetUserNameW(name, &size));
    EXPECT_EQ(platform::toUtf8(name), expected);
    // On success the size comes back as the length with the terminator.
    EXPECT_EQ(size, expected.size() + 1);
    // One short, with room for the letters but not the terminator: for a name of 4 letters 4 is
    // passed in, and the call fails and hands back 5.
    DWORD tooSmall = static_cast<DWORD>(expected.size());
    EXPECT_FALSE(GetUserNameW(name, &tooSmall));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tooSmall, expected.size() + 1);
    EXPECT_FALSE(GetUserNameW(name, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
}

}  // namespace
