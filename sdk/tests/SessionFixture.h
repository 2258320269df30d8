/*
 * Gives a session test its own directory tree and points the environment variables for registry
 * and data folders into it. A test first installs modules and writes registry entries, then calls
 * start, and reads the outcome through the listing helpers, the fixture events and the recorded
 * log. TearDown goes backwards: it releases the session, checks that no library from the tree is
 * still loaded, restores the environment and deletes the tree.
 */
#pragma once
// A private world for each session test: registry store, runtime, user and machine data folders,
// and copies of the fixture modules; every module load must be balanced when the test ends.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "Session.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"

extern "C" const char* kztFixtureEvents();
extern "C" void kztFixtureClearEvents();

namespace sdktest {

namespace fs = std::filesystem;

inline std::u16string wide(const std::string& s) { return platform::toUtf16(s); }
inline std::string narrow(std::u16string_view s) { return platform::toUtf8(s); }

// Compares whole lines: "load" is not found in a list that holds only "load a".
inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

class SessionWorld : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kztsess-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms(0700));
        for (const char* name : {"HX_REGISTRY_PATH", "HX_RUNTIME_DIR", "XDG_DATA_HOME", "HX_PROGRAMDATA"}) {
            const char* value = std::getenv(name);
            // An unset variable is saved as nullopt, apart from one set to empty text, so that
            // TearDown can unset it again. The values have to be read before the calls below
            // replace them.
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "home").c_str(), 1);
        ::setenv("HX_PROGRAMDATA", (dir_ / "machine").c_str(), 1);
        fs::create_directories(dir_ / "home");
        // The event text is shared by the tests of one process; without this a test would also see
        // events left by an earlier one.
        kztFixtureClearEvents();
    }
    void TearDown() override {
        // Released before the libraries are listed, as modules the session still holds would
        // otherwise be reported as left loaded.
        session_.reset();
        for (const auto& library : platform::loadedLibraries())
            EXPECT_EQ(library.path.find(dir_.string()), std::string::npos) << library.path << " x" << library.count;
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // Last, once the session that used these files is gone.
        fs::remove_all(dir_);
    }

    // A copy of fixture module `kind` at `relative` in the private folder, folders made 0700.
    std::string install(const std::string& kind, const std::string& relative) {
        const fs::path target = dir_ / relative;
        fs::create_directories(target.parent_path());
        // Walks up from the module's folder and stops at dir_: for "a/b/m.so" it sets b, then a.
        // The length test ends the walk for a path that does not pass through dir_, which would
        // otherwise stay at the root for ever.
        for (fs::path p = target.parent_path(); p != dir_ && p.string().size() > dir_.string().size(); p = p.parent_path())
            fs::permissions(p, fs::perms(0700));
        // Overwriting lets a test put another kind of module at a path already used.
        fs::copy_file(fs::path(HX_SDK_FIXTURE_DIR) / ("libkzt_fixture_" + kind + ".so"), target,
                      fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms(0755));
        return target.string();
    }

    // Opens the key if it exists, otherwise creates it; the caller closes it. This is the 64-bit
    // view, whereas CreateTaskScheduler reads the 32-bit one.
    static HKEY createKey(const std::u16string& path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    static void setText(const std::u16string& key, const char16_t* name, const std::u16string& text,
                        DWORD type = REG_SZ) {
        HKEY k = createKey(key);
        // The size is in bytes and counts the closing NUL: "abc" is stored as (3 + 1) * 2 = 8
        // bytes.
        RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * 2));
        RegCloseKey(k);
    }
    static void setNumber(const std::u16string& key, const char16_t* name, uint32_t value) {
        HKEY k = createKey(key);
        RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(k);
    }
    // The values setDispatch writes for one entry; a test fills in those it cares about and leaves
    // the others at their defaults.
    struct Dispatch {
        uint32_t iuid = 0;
        uint32_t cuid = 0;
        uint32_t algorithm = 0;
        int32_t merit = 0;
        std::u16string name;
        std::u16string path;
        uint32_t group = 4;
        uint32_t subgroup = 2;
    };
    static void setDispatch(int version, const std::u16string& sub, const Dispatch& d) {
        // Version 1 and sub "x" give a key ending in v1\Dispatch\x. A second call with the same
        // pair overwrites the entry.
        const std::u16string key =
            u"Software\\Quorin\\TQSDK\\v" + wide(std::to_string(version)) + u"\\Dispatch\\" + sub;
        setNumber(key, u"group", d.group);
        setNumber(key, u"subgroup", d.subgroup);
        setNumber(key, u"iuid", d.iuid);
        setNumber(key, u"algorithm", d.algorithm);
        setNumber(key, u"cuid", d.cuid);
        // The cast keeps the bit pattern, so a merit of -1 is stored as 0xFFFFFFFF.
        setNumber(key, u"merit", static_cast<uint32_t>(d.merit));
        setNumber(key, u"versionMajor", 1);
        setText(key, u"friendlyName", d.name);
        setText(key, u"path", d.path);
    }

    // A session started as KZTSession_Create starts one.
    Session& start(int32_t flags = 0) {
        KZTSession* created = nullptr;
        // EXPECT rather than ASSERT, which can only be used in a function returning void.
        EXPECT_EQ(KZTSession_CreateExt(0, 0, 0, 0, flags, 0, &created), KZT_STATUS_NO_ERROR);
        // On a second start the new session already exists when the old one is released, and
        // references returned earlier become invalid.
        session_.reset(static_cast<Session*>(created));
        return *session_;
    }

    // Needs a started session, as does modulePaths; the order is that of Implementations.
    std::vector<uint32_t> listedIuids() {
        std::vector<uint32_t> iuids;
        for (const Session::ImplList* record : session_->Implementations()) iuids.push_back(record->table->desc.iuid);
        return iuids;
    }
    std::vector<std::string> modulePaths() {
        std::vector<std::string> paths;
        for (const Session::Module* m : session_->Modules()) paths.push_back(narrow(m->path));
        return paths;
    }
    std::string events() const { return kztFixtureEvents(); }

    // Sessions end through Release, so the unique_ptr must not use delete.
    struct Releaser {
        void operator()(Session* s) const {
            if (s) s->Release();
        }
    };

    fs::path dir_;
    // Declared before session_ and so destroyed after it, which keeps the logger installed while a
    // session is released.
    RecordingLogger logger_;
    std::unique_ptr<Session, Releaser> session_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace sdktest
