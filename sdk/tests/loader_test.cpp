// The module loader over real fixture modules, copied into a private folder for each test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "RecordingLogger.h"
#include "Session.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "trust_cases.h"

// Drives a session's module loading and checks it from four sides: the status returned, the order
// of the listed implementations, the log lines, and what the process really has loaded and mapped.
// Each test works on its own copy of the fixture modules, so it can change permissions or add
// files. The fixtures append words such as load, init, cleanup and unload to one process-wide
// event string, which SetUp clears and the tests read to prove order. The session has to go before
// its modules' files do, so TearDown destroys it first, then looks for leftovers, then removes the
// folder.
extern "C" const char* kztFixtureEvents();
extern "C" void kztFixtureClearEvents();
// The hook is process-wide and runs inside the callback fixture's KZTModuleInit, with the context
// given here. A null pair disarms it.
extern "C" void kztFixtureSetInitHook(void (*hook)(void*), void* context);

namespace {

namespace fs = std::filesystem;
using sdktest::RecordingLogger;
using ImplDesc = KZTSession::ImplDesc;

// The session takes UTF-16 paths while the log and the file system use UTF-8, so the tests convert
// at each crossing.
std::u16string wide(const std::string& s) { return platform::toUtf16(s); }
std::string narrow(const std::u16string& s) { return platform::toUtf8(s); }

// Matches a whole line. It serves the levels where other lines may be present too; error lines are
// mostly compared as a complete list, so an extra error fails the test.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// The kernel's list of everything mapped in this process. It is a second witness beside the handle
// table: a count can reach zero while the file is still mapped.
std::string mapsText() {
    std::ifstream in("/proc/self/maps");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kztloader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::copy(HX_SDK_FIXTURE_DIR, dir_, fs::copy_options::recursive);
        // Whatever the build's umask, only the owner may change the copies.
        for (const auto& item : fs::recursive_directory_iterator(dir_))
            fs::permissions(item.path(), item.is_directory() ? fs::perms(0700) : fs::perms(0755));
        // The event string outlives a single test. Left uncleared, the words of the test before
        // would stand in front and break the exact comparisons.
        kztFixtureClearEvents();
        kztFixtureSetInitHook(nullptr, nullptr);
    }
    void TearDown() override {
        // Destroying the session is what unloads its modules, so it precedes the checks and the
        // removal of the folder. In tests that have already reset it, this does nothing.
        session_.reset();
        // Every load was balanced by its unload: the handle table holds none of them and nothing of
        // the folder is mapped any more.
        for (const auto& library : platform::loadedLibraries())
            EXPECT_EQ(library.path.find(dir_.string()), std::string::npos) << library.path << " x" << library.count;
        EXPECT_EQ(mapsText().find(dir_.string()), std::string::npos);
        // The context handed to the hook can be a local of the test that has just ended, so it
        // must not stay armed for a later load.
        kztFixtureSetInitHook(nullptr, nullptr);
        fs::remove_all(dir_);
    }

    // Builds the full path of a fixture from its short kind: "chain" gives libkzt_fixture_chain.so
    // in the test's folder. The loader refuses relative paths, hence the full one.
    std::string file(const std::string& kind) const { return (dir_ / ("libkzt_fixture_" + kind + ".so")).string(); }
    std::u16string path(const std::string& kind) const { return wide(file(kind)); }
    // Reads the ids in list order through record->table, which is the module's own entry once it
    // is loaded and the record's private entry for a mere description.
    std::vector<uint32_t> listedIuids() {
        std::vector<uint32_t> iuids;
        for (const Session::ImplList* record : session_->Implementations()) iuids.push_back(record->table->desc.iuid);
        return iuids;
    }
    // Takes a name relative to the test's folder, such as "sub/libdep_b.so", and answers how many
    // loads are outstanding for exactly that path, or 0 when the handle table does not hold it.
    unsigned loadCount(const std::string& name) const {
        for (const auto& library : platform::loadedLibraries())
            if (library.path == (dir_ / name).string()) return library.count;
        return 0;
    }
    std::string events() const { return kztFixtureEvents(); }
    std::vector<std::string> errors() { return logger_.Messages(tqsdk::LOG_ERROR); }

    fs::path dir_;
    // Declared before the session, so it is built earlier and destroyed later: lines logged while
    // the session starts or shuts down still have a recorder.
    RecordingLogger logger_;
    std::unique_ptr<Session> session_ = std::make_unique<Session>();
};

TEST_F(LoaderTest, ListsATwoEntryChainByMeritAndUnloadsItOnceAtTheEnd) {
    ASSERT_EQ(session_->LoadImplFromFile(path("chain").c_str()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{0x101, 0x102}));
    const auto modules = session_->Modules();
    ASSERT_EQ(modules.size(), 1u);
    // Both implementations share one module record. That is why two listed entries lead to one
    // load, a count of 1, and a single cleanup and unload at the end.
    for (const Session::ImplList* record : session_->Implementations()) EXPECT_EQ(record->module, modules[0]);
    EXPECT_EQ(events(), "load:chain init:chain");
    EXPECT_EQ(loadCount("libkzt_fixture_chain.so"), 1u);
    EXPECT_NE(mapsText().find(file("chain")), std::string::npos);

    const auto info = logger_.Messages(tqsdk::LOG_INFO);
    EXPECT_TRUE(contains(info, "loading " + file("chain")));
    const auto verbose = logger_.Messages(tqsdk::LOG_VERBOSE);
    EXPECT_TRUE(contains(verbose, "Inserting implementation chain, CUID = 83f72a50"));
    for (const auto& record : logger_.Records()) EXPECT_EQ(record.file, "_studio/core/session/src/session");
    EXPECT_TRUE(errors().empty());

    session_.reset();
    EXPECT_EQ(events(), "load:chain init:chain cleanup:chain unload:chain");
}

TEST_F(LoaderTest, TheOrdinalTableServesWhenTheNamedOneIsBadAndChainsEndAtABadEntry) {
    // The module's first table is unusable, yet the call succeeds through the other one and lists
    // 0x202. The broken chain then adds its good entry 0x401, which ranks above 0x202. Neither
    // fallback nor cut-off counts as an error, so the error log must stay empty.
    EXPECT_EQ(session_->LoadImplFromFile(path("wrongsuid").c_str()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{0x202}));
    EXPECT_EQ(session_->LoadImplFromFile(path("broken").c_str()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{0x401, 0x202}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(LoaderTest, BadModulesAreRefusedWithTheirStatusAndTheSessionGoesOn) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load. Mode 0644 lets the file pass the permission rule, so that the refusal comes from the
    // platform loader itself.
    std::ofstream(dir_ / "text.so") << "not a library";
    fs::permissions(dir_ / "text.so", fs::perms(0644));
    fs::copy_file(file("chain"), dir_ / "open.so");
    fs::permissions(dir_ / "open.so", fs::perms(0777));
    fs::create_directory(dir_ / "shared");
    fs::copy_file(file("chain"), dir_ / "shared" / "m.so");
    // The module inside keeps the 0755 of the file it was copied from; the folder's mode alone
    // causes the refusal, since whoever can write the folder can swap the file.
    fs::permissions(dir_ / "shared", fs::perms(0777));
    fs::create_directory(dir_ / "team");
    fs::copy_file(file("chain"), dir_ / "team" / "m.so");
    // Write access for the group is enough to refuse, even with no access at all for the rest.
    fs::permissions(dir_ / "team", fs::perms(0770));
    // The link's own folder and name are acceptable. The rule has to follow the link, and the
    // message names open.so as the culprit while still quoting link.so as the path asked for.
    fs::create_symlink(dir_ / "open.so", dir_ / "link.so");

    struct Case {
        const char* label;
        std::string path;
        std::vector<std::string> errors;
    };
    // Logged second whenever the load step itself fails. A module that loads but has no usable
    // table gets "failed on table" instead, which tells the two failures apart.
    const std::string initFailed =
        "Error KZT_STATUS_INIT_FAILED (Module failure during initialization) calling LoadDLLWithDependencies(module)";
    const std::string missing = (dir_ / "missing.so").string();
    // Each case lists its complete error log in order. The first path in a line is quoted as the
    // caller wrote it and the second as the platform layer saw it: "sub\libdep_b.so" comes back as
    // sub/libdep_b.so. The case with an empty list is matched by prefix in the loop.
    const std::vector<Case> cases = {
        {"missing file", missing,
         {"Error 126 loading " + missing + ": " + missing + ": No such file or directory", initFailed}},
        {"not a library", (dir_ / "text.so").string(), {}},
        {"no table", file("notable"), {"Export table with valid SUID not found", "failed on table"}},
        {"relative path", "libkzt_fixture_chain.so",
         {"Error 87 loading libkzt_fixture_chain.so: libkzt_fixture_chain.so is not a full path", initFailed}},
        {"relative with backslashes", "sub\\libdep_b.so",
         {"Error 87 loading sub\\libdep_b.so: sub/libdep_b.so is not a full path", initFailed}},
        {"file writable by others", (dir_ / "open.so").string(),
         {"Error 5 loading " + (dir_ / "open.so").string() + ": " + (dir_ / "open.so").string() +
              " can be written by other users",
          initFailed}},
        {"link to a file writable by others", (dir_ / "link.so").string(),
         {"Error 5 loading " + (dir_ / "link.so").string() + ": " + (dir_ / "open.so").string() +
              " can be written by other users",
          initFailed}},
        {"folder writable by others", (dir_ / "shared" / "m.so").string(),
         {"Error 5 loading " + (dir_ / "shared" / "m.so").string() + ": " + (dir_ / "shared").string() +
              " can be written by other users",
          initFailed}},
        {"folder writable by its group", (dir_ / "team" / "m.so").string(),
         {"Error 5 loading " + (dir_ / "team" / "m.so").string() + ": " + (dir_ / "team").string() +
              " can be written by other users",
          initFailed}},
    };
    // One session serves all the cases, so each round also shows that the refusals before it left
    // nothing listed. The log is cleared per round to keep the exact comparison possible.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        logger_.Clear();
        EXPECT_EQ(session_->LoadImplFromFile(wide(c.path).c_str()), KZT_STATUS_INIT_FAILED);
        const auto lines = errors();
        if (std::string(c.label) == "not a library") {
            // The loader's own text follows the number.
            ASSERT_EQ(lines.size(), 2u);
            // rfind with position 0 is a starts-with test. The text after the prefix comes from
            // the system's dynamic loader and differs between systems.
            EXPECT_EQ(lines[0].rfind("Error 11 loading " + c.path + ": ", 0), 0u) << lines[0];
            EXPECT_EQ(lines[1], initFailed);
        } else {
            EXPECT_EQ(lines, c.errors);
        }
        EXPECT_TRUE(listedIuids().empty());
    }
    // A null path, then a good module after all the bad ones.
    logger_.Clear();
    // A null path is turned away before any load is tried, so the log has one line and no load
    // error.
    EXPECT_EQ(session_->LoadImplFromFile(nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(errors(), (std::vector<std::string>{"failed on dllName"}));
    EXPECT_EQ(session_->LoadImplFromFile(path("chain").c_str()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{0x101, 0x102}));
    // The module without a table did load (its KZTModuleInit ran) and is unloaded at the end.
    EXPECT_EQ(loadCount("libkzt_fixture_notable.so"), 1u);
    session_.reset();
    // Later modules go first: chain was loaded after notable and is cleaned up before it. The
    // module without a table listed nothing but stays held until the session ends. The other
    // refused files leave no word because their code did not run.
    EXPECT_EQ(events(), "load:notable init:notable load:chain init:chain cleanup:chain unload:chain "
                        "cleanup:notable unload:notable");
}

// A module whose table lies about its size or points outside the module is skipped with its reason
// before a byte of what the table claims is read; the session goes on.
TEST_F(LoaderTest, AModuleWhoseTablePointsOutsideItIsSkippedWithItsReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"short", "its table is smaller than one entry"},
        {"unmapped", "an entry lies outside the module"},
        {"datafunction", "a creation function lies outside the module's code"},
    };
    for (const auto& [kind, reason] : cases) {
        SCOPED_TRACE(kind);
        logger_.Clear();
        EXPECT_EQ(session_->LoadImplFromFile(path(kind).c_str()), KZT_STATUS_INIT_FAILED);
        // The reason comes first and names the module. The second line is the same one a module
        // with no table gives, as skipping this table leaves none to use.
        EXPECT_EQ(errors(), (std::vector<std::string>{"Module " + file(kind) + " skipped: " + reason, "failed on table"}));
        EXPECT_TRUE(listedIuids().empty());
    }
    EXPECT_EQ(session_->LoadImplFromFile(path("chain").c_str()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{0x101, 0x102}));
}

// Zero-filling the description leaves unset ids at 0 and ends the name with a NUL. The copy loop
// stops at the name's NUL and has no bound of its own, so the name must be shorter than
// friendlyName.
ImplDesc description(uint32_t iuid, uint32_t cuid0, const char16_t* name) {
    ImplDesc desc{};
    desc.iuid = iuid;
    desc.cuids[0] = cuid0;
    desc.merit = 3;
    for (int i = 0; name[i]; ++i) desc.friendlyName[i] = name[i];
    return desc;
}

TEST_F(LoaderTest, DependenciesLoadFirstInOrderAndAMissingOneDoesNotStopTheModule) {
    // Relative entries are resolved against the module's folder, not the working directory. The
    // missing one stands first to show that the rest of the list is still tried.
    const std::u16string deps = u"libdep_missing.so;libdep_a.so;sub/libdep_b.so";
    const ImplDesc desc = description(0, 0, u"whole module");
    // With iuid and cuids all zero the description stands for the whole module, which is loaded
    // here. The next test passes nonzero ids and gets its descriptions listed without a load.
    EXPECT_EQ(session_->InsertImplDLL(desc, path("withdeps").c_str(), deps.c_str(), deps.size()), KZT_STATUS_NO_ERROR);
    // The module's own table is listed, not the description.
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{0x501}));
    // Dependencies are loaded but not initialised as modules, so a and b show no init word, and no
    // cleanup word later.
    EXPECT_EQ(events(), "load:a load:b load:withdeps init:withdeps");
    const std::string missing = (dir_ / "libdep_missing.so").string();
    // A failed preload is logged as an error yet leaves the status at success; whether the module
    // can do without it shows when the module itself is loaded.
    EXPECT_EQ(errors(), (std::vector<std::string>{"!!! Error preloading " + missing + ": " + missing +
                                                  ": No such file or directory"}));
    const auto info = logger_.Messages(tqsdk::LOG_INFO);
    EXPECT_TRUE(contains(info, "Preloading " + (dir_ / "libdep_a.so").string()));
    EXPECT_TRUE(contains(info, "Preloading " + (dir_ / "sub/libdep_b.so").string()));
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_DEBUG),
                         "Inserting implementation 'whole module' cuid0=0 cuid1=0 cuid2=0 cuid3=0"));
    EXPECT_EQ(loadCount("libdep_a.so"), 1u);
    EXPECT_EQ(loadCount("sub/libdep_b.so"), 1u);

    // Unloaded at the end: the module first, then its dependencies in order.
    session_.reset();
    EXPECT_EQ(events(), "load:a load:b load:withdeps init:withdeps cleanup:withdeps unload:withdeps unload:a unload:b");
}

TEST_F(LoaderTest, DependencyListsSplitAtSemicolonsAndNulsAndAreMadeOnce) {
    struct Case {
        const char* label;
        std::u16string modulePath;
        std::u16string list;
        std::vector<std::string> records;
    };
    // An entry with a full path is kept, others are joined to the module's folder. In
    // "/opt/x/c.so;d.so;;e.so" the empty entry ends the list, so e.so is dropped. The NUL case
    // gives its length, 15 (4 + 1 + 8 + 2), because a string built from the bare literal would
    // stop after a.so. A module path without a folder leaves its entry as written.
    const std::vector<Case> cases = {
        {"semicolons", u"C:\\m\\mod.dll", u"a.dll;sub\\b.dll", {"C:\\m\\a.dll", "C:\\m\\sub\\b.dll"}},
        {"absolute entry and a stop at an empty one", u"/opt/m/mod.so", u"/opt/x/c.so;d.so;;e.so",
         {"/opt/x/c.so", "/opt/m/d.so"}},
        {"NUL separated", u"/opt/n/mod.so", std::u16string(u"a.so\0sub/b.so\0\0", 15), {"/opt/n/a.so", "/opt/n/sub/b.so"}},
        {"no folder", u"mod.so", u"a.so", {"a.so"}},
    };
    // Raised before each use, so the eight descriptions carry different ids, 0x901 to 0x908, and
    // none can be taken for a repeat of its neighbour.
    uint32_t iuid = 0x900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ImplDesc desc = description(++iuid, kztCuid::KZTCapture, u"from the registry");
        EXPECT_EQ(session_->InsertImplDLL(desc, c.modulePath.c_str(), c.list.c_str(), c.list.size()),
                  KZT_STATUS_NO_ERROR);
        // A second description of the same module does not change its list.
        const std::u16string other = u"other.so";
        const ImplDesc second = description(++iuid, kztCuid::KZTCapture, u"second");
        EXPECT_EQ(session_->InsertImplDLL(second, c.modulePath.c_str(), other.c_str(), other.size()),
                  KZT_STATUS_NO_ERROR);
        // The newest module stands first, so index 0 belongs to this case. Had the second
        // description made a module of its own, its list with other.so would show up here.
        const auto modules = session_->Modules();
        ASSERT_FALSE(modules.empty());
        EXPECT_EQ(modules[0]->path, c.modulePath);
        std::vector<std::string> records;
        for (const auto& dependency : modules[0]->dependencies) records.push_back(narrow(dependency.path));
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(modules[0]->handle, nullptr);  // loaded on first use only
    }
    // Each description is listed through its own entry, with no creation function yet.
    const auto listed = session_->Implementations();
    ASSERT_EQ(listed.size(), 2 * cases.size());
    for (const Session::ImplList* record : listed) {
        EXPECT_EQ(record->table, &record->entry);
        EXPECT_EQ(record->entry.createInstance, nullptr);
        EXPECT_EQ(record->entry.suid, 0u);
        EXPECT_EQ(record->spare, nullptr);
    }
    // Inserting and listing these descriptions ran no fixture code, which is why the made-up paths
    // above need not exist.
    EXPECT_EQ(events(), "");
}

// Chains in the test's memory.
struct Chain {
    // Sized once in the constructor, because the next pointers lead into this storage and the
    // session's records point at it too. Do not add entries later or copy a chain; moving one
    // keeps the storage and the links.
    std::vector<DLLExportTable> entries;
    explicit Chain(const std::vector<std::tuple<uint32_t, int32_t, int16_t, int16_t>>& ranks) : entries(ranks.size()) {
        for (size_t i = 0; i < ranks.size(); ++i) {
            DLLExportTable& e = entries[i];
            e.suid = DLLExportTable::SUID;
            std::tie(e.desc.iuid, e.desc.merit, e.desc.version.major, e.desc.version.minor) = ranks[i];
            e.next = i + 1 < ranks.size() ? &entries[i + 1] : nullptr;
        }
    }
    const DLLExportTable* first() const { return entries.data(); }
};

TEST_F(LoaderTest, TheListIsOrderedByMeritThenVersionWithTiesInInsertionOrder) {
    struct Case {
        const char* label;
        std::vector<std::tuple<uint32_t, int32_t, int16_t, int16_t>> ranks;  // iuid, merit, major, minor
        std::vector<uint32_t> order;
    };
    // Larger values come first at each level and all three are signed: major -3 sorts after 1. In
    // the tie case, 3 leads with merit 7 and 1, 2, 4 keep their order. INT32_MIN against INT32_MAX
    // would catch a comparison by subtraction, which overflows.
    const std::vector<Case> cases = {
        {"merit first", {{1, 5, 9, 9}, {2, 6, 0, 0}, {3, -1, 9, 9}}, {2, 1, 3}},
        {"then major", {{1, 5, 1, 9}, {2, 5, 2, 0}, {3, 5, -3, 0}}, {2, 1, 3}},
        {"then minor", {{1, 5, 1, 1}, {2, 5, 1, 2}, {3, 5, 1, -1}}, {2, 1, 3}},
        {"ties keep insertion order", {{1, 5, 1, 1}, {2, 5, 1, 1}, {3, 7, 0, 0}, {4, 5, 1, 1}}, {3, 1, 2, 4}},
        {"signed merits", {{1, INT32_MIN, 0, 0}, {2, INT32_MAX, 0, 0}, {3, 0, 0, 0}}, {2, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session session;
        Chain chain(c.ranks);
        EXPECT_EQ(session.LoadImplFromTable(chain.first()), KZT_STATUS_NO_ERROR);
        std::vector<uint32_t> order;
        for (const Session::ImplList* record : session.Implementations()) {
            order.push_back(record->table->desc.iuid);
            // A table in the caller's memory belongs to no module, so its records have none to
            // keep loaded.
            EXPECT_EQ(record->module, nullptr);
        }
        EXPECT_EQ(order, c.order);
        // Needed before the scope ends: the chain is declared after the session and so destroyed
        // ahead of it, while the records still point into its entries.
        EXPECT_EQ(session.UnloadImplFromTable(chain.first()), KZT_STATUS_NO_ERROR);
        EXPECT_TRUE(session.Implementations().empty());
    }
}

TEST_F(LoaderTest, AnEntryIsRefusedOnlyRightAfterItself) {
    Chain chain({{1, 9, 0, 0}, {2, 5, 0, 0}});
    EXPECT_EQ(session_->LoadImplFromTable(chain.first()), KZT_STATUS_NO_ERROR);
    // A new entry goes behind those of equal rank. Entry 1 would land right after the existing 1,
    // and 2 right after 2, so both are refused and the status says nothing changed.
    EXPECT_EQ(session_->LoadImplFromTable(chain.first()), KZT_STATUS_DATA_NOT_CHANGED);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{1, 2}));

    // Entries of equal rank interleave, so loading the same module again lists both once more.
    ASSERT_EQ(session_->LoadImplFromFile(path("ties").c_str()), KZT_STATUS_NO_ERROR);
    ASSERT_EQ(session_->LoadImplFromFile(path("ties").c_str()), KZT_STATUS_NO_ERROR);
    // On the second load 0x701 goes behind its equal 0x702, whose neighbour it is not, so it is
    // accepted. Then 0x702 lands behind that new 0x701 and is accepted as well. Both fall between
    // ranks 9 and 5 of the in-memory chain.
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{1, 0x701, 0x702, 0x701, 0x702, 2}));
    EXPECT_EQ(events(), "load:ties init:ties");  // loaded once
    // Unloading the module removes every record that points into it.
    EXPECT_EQ(session_->UnloadImplFromFile(u"libkzt_fixture_ties.so"), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(session_->UnloadImplFromTable(chain.first()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(session_->UnloadImplFromTable(chain.first()), KZT_STATUS_ITEM_UNAVAILABLE);
}

TEST_F(LoaderTest, TablesInTheCallersMemory) {
    Chain broken({{1, 9, 0, 0}, {2, 5, 0, 0}, {3, 1, 0, 0}});
    // A bad entry in the middle ends the chain: entry 3 is valid but lies beyond it and is not
    // listed. What came before still counts as success.
    broken.entries[1].suid = 0;
    EXPECT_EQ(session_->LoadImplFromTable(broken.first()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{1}));
    // A chain that loops back ends where it started.
    Chain loop({{4, 3, 0, 0}, {5, 2, 0, 0}});
    loop.entries[1].next = loop.first();
    EXPECT_EQ(session_->LoadImplFromTable(loop.first()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{1, 4, 5}));
    EXPECT_EQ(session_->UnloadImplFromTable(loop.first()), KZT_STATUS_NO_ERROR);

    Chain notATable({{6, 1, 0, 0}});
    // Here the very first entry fails the suid check, so there is nothing to list and the load
    // fails, unlike the chain cut in its middle.
    notATable.entries[0].suid = 0x02454C45;
    EXPECT_EQ(session_->LoadImplFromTable(notATable.first()), KZT_STATUS_INIT_FAILED);
    EXPECT_EQ(session_->UnloadImplFromTable(notATable.first()), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(session_->LoadImplFromTable(nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(session_->UnloadImplFromTable(nullptr), KZT_STATUS_ITEM_UNAVAILABLE);
    // One line comes from the table with the wrong suid and two from the null load. The two failed
    // unloads log nothing.
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "failed on table", "failed on module",
                            "Error KZT_STATUS_HANDLE_INVALID (Invalid session, algorithm instance, or pointer) calling "
                            "LoadDLLWithDependencies(module)"}));
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{1}));
}

TEST_F(LoaderTest, UnloadImplFromFileUnloadsOnceAndALaterLoadLoadsAgain) {
    ASSERT_EQ(session_->LoadImplFromFile(path("chain").c_str()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(session_->UnloadImplFromFile(u"libkzt_fixture_chain.so"), KZT_STATUS_NO_ERROR);
    EXPECT_TRUE(listedIuids().empty());
    EXPECT_EQ(loadCount("libkzt_fixture_chain.so"), 0u);
    EXPECT_EQ(mapsText().find(file("chain")), std::string::npos);
    // Unloading clears the handle but keeps the module's record in the session.
    EXPECT_EQ(session_->Modules().at(0)->handle, nullptr);

    ASSERT_EQ(session_->LoadImplFromFile(path("chain").c_str()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{0x101, 0x102}));
    // By its path, written with backslashes.
    std::string backslashed = file("chain");
    for (char& ch : backslashed)
        if (ch == '/') ch = '\\';
    EXPECT_EQ(session_->UnloadImplFromFile(wide(backslashed).c_str()), KZT_STATUS_NO_ERROR);
    ASSERT_EQ(session_->LoadImplFromFile(path("chain").c_str()), KZT_STATUS_NO_ERROR);
    session_.reset();
    EXPECT_EQ(events(), "load:chain init:chain cleanup:chain unload:chain load:chain init:chain cleanup:chain "
                        "unload:chain load:chain init:chain cleanup:chain unload:chain");
}

TEST_F(LoaderTest, UnloadImplFromFileLeavesModulesItDoesNotHold) {
    EXPECT_EQ(session_->UnloadImplFromFile(u"libkzt_nowhere.so"), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(session_->UnloadImplFromFile(nullptr), KZT_STATUS_HANDLE_INVALID);
    // Loaded by someone else: their load is not the session's to drop.
    HMODULE theirs = LoadLibraryW(path("chain").c_str());
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(session_->UnloadImplFromFile(u"libkzt_fixture_chain.so"), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(loadCount("libkzt_fixture_chain.so"), 1u);
    EXPECT_EQ(errors(), (std::vector<std::string>{"Error 126 locating libkzt_nowhere.so", "failed on dllName",
                                                  "Error 126 locating libkzt_fixture_chain.so"}));
    // Must happen before TearDown, which checks that nothing from the folder is still loaded or
    // mapped.
    EXPECT_TRUE(FreeLibrary(theirs));
}

TEST_F(LoaderTest, ThreadsLoadingAtOnceLoadEachModuleOnce) {
    constexpr int kThreads = 6;
    std::vector<Chain> chains;
    for (int i = 0; i < kThreads; ++i) chains.emplace_back(std::vector<std::tuple<uint32_t, int32_t, int16_t, int16_t>>{
        {static_cast<uint32_t>(i + 1), i, 0, 0}});
    // Each thread writes its own two slots, 2i and 2i + 1, so no lock is needed. The statuses are
    // checked after the join, when all writes are visible.
    std::vector<kztStatus> statuses(kThreads * 2, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            statuses[2 * i] = session_->LoadImplFromFile(path(i % 2 ? "chain" : "ties").c_str());
            statuses[2 * i + 1] = session_->LoadImplFromTable(chains[i].first());
        });
    }
    for (auto& t : threads) t.join();
    for (kztStatus status : statuses) EXPECT_GE(status, KZT_STATUS_NO_ERROR);
    EXPECT_EQ(session_->Modules().size(), 2u);
    EXPECT_EQ(loadCount("libkzt_fixture_chain.so"), 1u);
    EXPECT_EQ(loadCount("libkzt_fixture_ties.so"), 1u);
    // At least two entries from each of the two modules plus one per thread, 10 in total. It is a
    // lower bound because repeated loads of the ties module may list its entries again.
    EXPECT_GE(session_->Implementations().size(), 4u + kThreads);
    // The chains are locals and end before TearDown destroys the session, so their records are
    // removed here.
    for (const Chain& chain : chains) EXPECT_EQ(session_->UnloadImplFromTable(chain.first()), KZT_STATUS_NO_ERROR);
}

struct Reentry {
    Session* session;
    std::u16string other;
    std::u16string self;
    // Starts at a value other than success, so a hook that did not run cannot pass for a
    // successful inner load.
    kztStatus otherStatus = 1;
    kztStatus selfStatus = 1;
};

TEST_F(LoaderTest, KZTModuleInitMayCallBackIntoTheSession) {
    Reentry reentry{session_.get(), path("chain"), path("callback")};
    // The hook is a plain function pointer, so the lambda captures nothing and reaches the test's
    // data through the context.
    kztFixtureSetInitHook(
        [](void* context) {
            auto* r = static_cast<Reentry*>(context);
            r->otherStatus = r->session->LoadImplFromFile(r->other.c_str());
            r->selfStatus = r->session->LoadImplFromFile(r->self.c_str());  // not ready yet: no recursion
        },
        &reentry);
    // One thread runs all three loads, nested: this call starts the module's init, whose hook
    // loads chain to completion and then asks for the module still being initialised. That last
    // request is refused at once, neither waiting for itself nor running init again.
    EXPECT_EQ(session_->LoadImplFromFile(path("callback").c_str()), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(reentry.otherStatus, KZT_STATUS_NO_ERROR);
    EXPECT_EQ(reentry.selfStatus, KZT_STATUS_INIT_FAILED);
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{0x101, 0x102, 0x601}));
    EXPECT_EQ(loadCount("libkzt_fixture_callback.so"), 1u);
    session_.reset();
    // Newest record first: the chain module was registered inside the callback module's load.
    EXPECT_EQ(events(), "load:callback init:callback load:chain init:chain cleanup:chain unload:chain "
                        "cleanup:callback unload:callback");
}

}  // namespace

namespace {

// The path rule's table through the session's loader; relative paths are refused before it.
class TrustedModuleFiles : public LoaderTest, public ::testing::WithParamInterface<trusttest::Case> {};

TEST_P(TrustedModuleFiles, OnlyModulesNoOtherUserCanChangeAreLoaded) {
    const trusttest::Case& c = GetParam();
    // Some cases cannot be set up in every environment; those are reported as skipped, with the
    // reason, before a layout is built.
    if (const std::string why = trusttest::SkipReason(c); !why.empty()) GTEST_SKIP() << why;
    trusttest::Layout layout(file("chain"));
    const std::string path = c.make(layout);
    // A relative path fails even when the rule would accept it, so success is expected for cases
    // that are both trusted and full.
    const bool full = path.front() == '/';
    if (c.trusted && full) {
        EXPECT_EQ(session_->LoadImplFromFile(wide(path).c_str()), KZT_STATUS_NO_ERROR) << ::testing::PrintToString(errors());
        EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{0x101, 0x102}));
    } else {
        EXPECT_EQ(session_->LoadImplFromFile(wide(path).c_str()), KZT_STATUS_INIT_FAILED);
        const auto lines = errors();
        ASSERT_FALSE(lines.empty());
        // The case's fault text continues from the layout's root, so the message must name the
        // exact file or folder that broke the rule.
        EXPECT_NE(lines[0].find(full ? layout.root() + c.fault : std::string("is not a full path")), std::string::npos)
            << lines[0];
    }
    // The layout is a local and ends before TearDown, so the session gives up the module while its
    // files are still there.
    session_.reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedModuleFiles, ::testing::ValuesIn(trusttest::PathCases()),
                         trusttest::CaseName());

}  // namespace
