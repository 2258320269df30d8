// Session start-up and module discovery over a private registry and private folders.
#include <sys/stat.h>

#include <cstring>

#include "SessionFixture.h"
#include "Text.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTNotification.h"

namespace {

using namespace sdktest;

constexpr uint32_t kCapture = kztCuid::KZTCapture;

// Asks for the size first and then reads exactly that many bytes. A buffer that was not attached
// has size 0, so the result is empty and QueryBuffer is not called.
std::vector<uint8_t> buffer(Session& s, uint32_t id) {
    std::vector<uint8_t> bytes(static_cast<size_t>(s.QueryBufferSize(id)));
    if (!bytes.empty()) {
        EXPECT_EQ(s.QueryBuffer(id, bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    }
    return bytes;
}

using StartUp = SessionWorld;

TEST_F(StartUp, CreateLogsItsStepsAttachesTheVersionAndListsTheBuiltIns) {
    // Without a place to return the session the call fails and logs one error. The log is cleared
    // afterwards so that the check for no errors further down covers only the successful creation.
    EXPECT_EQ(KZTSession_CreateExt(0, 0, 0, 0, 0, 0, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR), (std::vector<std::string>{"failed on instance"}));
    logger_.Clear();

    KZTSession* created = nullptr;
    ASSERT_EQ(KZTSession_Create(&created), KZT_STATUS_NO_ERROR);
    // The fixture's pointer takes over the session, so this test does not release it by hand,
    // unlike the second session at the end.
    session_.reset(static_cast<Session*>(created));
    Session& s = *session_;
    // The plain create call attaches a version of four 32-bit zeros, which makes 16 bytes. The
    // camera names buffer has size 0 because no capture module is listed.
    EXPECT_EQ(buffer(s, Session::kAppVersionId), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(s.QueryBufferSize(Session::kCameraNamesId), 0);

    const auto info = logger_.Messages(tqsdk::LOG_INFO);
    // The checks below read three entries from the front and three from the back. Six entries keep
    // the two groups apart and the indices in range.
    ASSERT_GE(info.size(), 6u);
    EXPECT_EQ(info[0], "--------------------------------------------------------------- KZTSession_Create");
    char address[64];
    std::snprintf(address, sizeof address, "session = %p", static_cast<void*>(&s));
    EXPECT_EQ(info[1], address);
    // A search that may only match at position 0 is a test for the prefix; the rest of the line
    // depends on where the tests run.
    EXPECT_EQ(info[2].rfind("The SDK session library folder: /", 0), 0u) << info[2];
    EXPECT_EQ(info[info.size() - 3], "kztSessionCreate succedded");
    EXPECT_EQ(info[info.size() - 2], "App linked with libkzt version 0.0.0.0");
    EXPECT_EQ(info[info.size() - 1], "KZTSession_CreateExt returned 0");
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_VERBOSE), "ThreadName = SDK app"));
    EXPECT_TRUE(logger_.Messages(tqsdk::LOG_ERROR).empty());

    // The built-in chains in merit order.
    EXPECT_EQ(listedIuids(), (std::vector<uint32_t>{KZTFourCC("PMGG"), KZTFourCC("ACON"), 0x43535243,
                                                    KZTFourCC("AEMU")}));
    // Folders: the user folder is made, the data folder only named.
    EXPECT_TRUE(fs::is_directory(dir_ / "home/Quorin/TQSDK"));
    auto* paths = static_cast<SDKPaths*>(s.QueryInstance(SDKPaths::CUID));
    ASSERT_NE(paths, nullptr);
    EXPECT_EQ(narrow(paths->QueryUserFolder()), (dir_ / "home/Quorin/TQSDK").string());
    EXPECT_EQ(narrow(paths->QueryDataFolder()), (dir_ / "machine/Quorin/TQSDK/v8/data").string());
    const std::string library = narrow(paths->QueryLibraryFolder());
    // The trailing slash lets a file name be appended directly, as the next check does.
    EXPECT_EQ(library.back(), '/');
    EXPECT_TRUE(fs::exists(library + "sdk_session_tests"));

    KZTSession* other = nullptr;
    // The first four arguments become the 16-byte version buffer in this order. The log prints the
    // parts as signed numbers, so 0xFFFFFFFF shows up as -1, while the buffer keeps all its bits.
    ASSERT_EQ(KZTSession_CreateExt(1, 2, 3, 0xFFFFFFFF, 0, 7, &other), KZT_STATUS_NO_ERROR);
    const uint32_t expected[4] = {1, 2, 3, 0xFFFFFFFF};
    std::vector<uint8_t> bytes(16);
    std::memcpy(bytes.data(), expected, 16);
    EXPECT_EQ(buffer(*static_cast<Session*>(other), Session::kAppVersionId), bytes);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_INFO), "App linked with libkzt version 1.2.3.-1"));
    other->Release();
}

TEST_F(StartUp, WithoutKnownFoldersTheFoldersStayEmpty) {
    ::unsetenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // The value is copied because the pointer from getenv need not stay valid once the variable is
    // removed.
    const std::string savedHome = home ? home : "";
    ::unsetenv("HOME");
    Session& s = start();
    // HOME is put back only after start(), since the folders are worked out during start-up. The
    // user folder then comes out empty, while the data folder does not depend on either variable.
    if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
    EXPECT_EQ(narrow(s.QueryUserFolder()), "");
    EXPECT_EQ(narrow(s.QueryDataFolder()), (dir_ / "machine/Quorin/TQSDK/v8/data").string());
}

// Each ImagePath is cut back to the program's folder, and the module is sought in the x64 folder
// next to it. For example, /svc/bin/kivservice leads to /svc/bin/../x64/libkztcamera_kiv_m530.so.
TEST_F(StartUp, ServiceFoldersLeadToTheModulesBesideThem) {
    const std::string base = dir_.string();
    install("zlxc", "svc/x64/libkztcamera_kiv_m530.so");
    install("hx7c", "p/Program Files/TQ/x64/libkztcamera_kiv_mx820.so");
    // The bin folder has to exist even though it stays empty: a path such as bin/../x64 only
    // resolves when bin is really there. The same holds for the other two services.
    fs::create_directories(dir_ / "svc/bin");
    fs::create_directories(dir_ / "p/Program Files/TQ/bin");
    install("m540", "q/x64/libkztcamera_kiv_m710.so");
    install("zlxc", "q/x64/libkztcamera_kiv_m710_enhanced.so");
    fs::create_directories(dir_ / "q/bin");
    const std::u16string services = u"SYSTEM\\CurrentControlSet\\Services\\";
    setText(services + u"TavrixKIV", u"ImagePath", wide(base + "/svc/bin/kivservice"));
    // A 32-bit service's folder; the seven backslashes name the folder below "Program Files".
    setText(services + u"TavrixKIVMX820", u"ImagePath", wide(base + "/p/Program Files (x86)/TQ/bin/svc"), REG_EXPAND_SZ);
    // Quoted, with arguments that hold a separator of their own after the program.
    setText(services + u"TavrixKIVM710", u"ImagePath", wide("\"" + base + "/q/bin/svc\" -k"));
    Session& s = start();
    // Modules are listed with the latest load first, so this is the reverse of the load order
    // checked below: M530, MX820, M710, then the enhanced M710. In the MX820 path the six
    // characters of " (x86)" are overwritten by six backslashes, each written twice in the
    // literal, so the text keeps its length.
    const std::vector<std::string> expected = {
        base + "/q/bin/../x64/libkztcamera_kiv_m710_enhanced.so",
        base + "/q/bin/../x64/libkztcamera_kiv_m710.so",
        base + "/p/Program Files\\\\\\\\\\\\/TQ/bin/../x64/libkztcamera_kiv_mx820.so",
        base + "/svc/bin/../x64/libkztcamera_kiv_m530.so",
    };
    EXPECT_EQ(modulePaths(), expected);
    for (const Session::Module* m : s.Modules()) EXPECT_NE(m->handle, nullptr) << narrow(m->path);
    // The first and last loads both name zlxc because that fixture module was installed under two
    // file names. Each module is initialised before the next one is loaded.
    EXPECT_EQ(events(), "load:zlxc init:zlxc load:hx7c init:hx7c load:m540 init:m540 load:zlxc init:zlxc");
    EXPECT_TRUE(logger_.Messages(tqsdk::LOG_ERROR).empty());
}

// One unusable path does not stop the others from being read, and start-up still succeeds. The
// M710 service leads to two module names, so its path is tried twice and its error is logged
// twice.
TEST_F(StartUp, BadImagePathsAreSkippedWithTheirReason) {
    const std::u16string services = u"SYSTEM\\CurrentControlSet\\Services\\";
    setText(services + u"TavrixKIV", u"ImagePath", u"kivservice");
    setNumber(services + u"TavrixKIVMX820", u"ImagePath", 5);
    // The text has 1 + 1100 + 4 = 1105 characters, or 2210 bytes in UTF-16, which is over the
    // limit of 2048.
    setText(services + u"TavrixKIVM710", u"ImagePath", u"/" + std::u16string(1100, u'a') + u"/svc");
    start();
    EXPECT_TRUE(session_->Modules().empty());
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR),
              (std::vector<std::string>{"ImagePath of TavrixKIV names no folder: kivservice",
                                        "ImagePath of TavrixKIVMX820 is not a text",
                                        "ImagePath of TavrixKIVM710 is longer than 2048 bytes",
                                        "ImagePath of TavrixKIVM710 is longer than 2048 bytes"}));
    // A path that fits the read but not with the module's name appended.
    logger_.Clear();
    // The first session has to go before the registry changes, because the values are read at
    // start-up and a new session is needed to see them.
    session_.reset();
    // These 1005 characters take 2010 bytes and pass the read. The folder part is 1002 characters
    // long, and "../x64/libkztcamera_kiv_m710.so" adds 31, giving 1033 and exceeding 1023. The
    // enhanced name is longer still.
    setText(services + u"TavrixKIVM710", u"ImagePath", u"/" + std::u16string(1000, u'b') + u"/svc");
    setText(services + u"TavrixKIVMX820", u"ImagePath", u"/opt/svc");
    setText(services + u"TavrixKIV", u"ImagePath", u"/opt/svc");
    start();
    // Only the last two errors are compared. M710 is handled after the other two services, so
    // whatever those log comes earlier.
    const auto errors = logger_.Messages(tqsdk::LOG_ERROR);
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[errors.size() - 2].rfind("Path does not fit in 1023 characters: /bbb", 0), 0u);
    EXPECT_EQ(errors[errors.size() - 1].rfind("Path does not fit in 1023 characters: /bbb", 0), 0u);
}

// Versions are read from 8 downwards and the first description of an implementation wins, so "v8
// second" and "v7" are dropped as repeats of "v8 first". What remains is ordered by merit: 6, 5,
// 1.
TEST_F(StartUp, TheDispatchTableListsFilteredDescriptionsOnceNewestVersionFirst) {
    const std::u16string kiv = wide(dir_.string()) + u"/Quorin/TQKIV/libkzt_fixture_core.so";
    setDispatch(8, u"b", {.iuid = 0x10, .cuid = kCapture, .merit = 5, .name = u"v8 first", .path = kiv});
    setDispatch(8, u"c", {.iuid = 0x10, .cuid = kCapture, .merit = 5, .name = u"v8 second", .path = kiv});
    setDispatch(7, u"a", {.iuid = 0x10, .cuid = kCapture, .merit = 5, .name = u"v7", .path = kiv});
    // Backslashes count as separators in the folder filter, so this path passes. No such file is
    // needed, because a description with ids is listed without loading its module.
    setDispatch(7, u"b", {.iuid = 0x11, .cuid = kCapture, .merit = 6, .name = u"backslashes",
                          .path = u"C:\\Program Files\\Quorin\\TQKIV\\m.dll"});
    // This entry and the next have the highest merit and would head the list if they passed. The
    // filter wants the Quorin/TQKIV folder in exactly that case.
    setDispatch(6, u"x", {.iuid = 0x12, .cuid = kCapture, .merit = 7, .name = u"outside", .path = u"/opt/other/m.so"});
    setDispatch(6, u"y", {.iuid = 0x13, .cuid = kCapture, .merit = 7, .name = u"case", .path = u"/opt/quorin/tqkiv/m.so"});
    setDispatch(2, u"z", {.iuid = 0x14, .cuid = 0x99, .algorithm = 3, .merit = 1, .name = u"oldest", .path = kiv});
    // Values of the wrong kind read as their first bytes or as nothing.
    setText(u"Software\\Quorin\\TQSDK\\v2\\Dispatch\\z", u"vendor", u"a text longer than four bytes");
    // On a little-endian machine the number is stored as the bytes 41 00 42 00, which read as
    // UTF-16 give "AB". That is the name expected in the last place.
    setNumber(u"Software\\Quorin\\TQSDK\\v2\\Dispatch\\z", u"friendlyName", 0x00420041);
    // The list is split at semicolons, and each part is taken relative to the folder of the module
    // that needs it, including parts with a subfolder.
    const std::u16string deps = u"libdep_a.so;sub/libdep_b.so";
    setText(u"Software\\Quorin\\TQSDK\\v8\\Dispatch\\b", u"dependencies", deps);
    start();
    std::vector<std::string> names;
    std::vector<const Session::ImplList*> records;
    // Descriptions with the top bit of group set are left out, so that the comparison sees only
    // those that came from the registry.
    for (const Session::ImplList* r : session_->Implementations())
        if (!(r->table->desc.group & 0x80000000u)) {
            names.push_back(FriendlyName(r->table->desc));
            records.push_back(r);
        }
    EXPECT_EQ(names, (std::vector<std::string>{"backslashes", "v8 first", "AB"}));
    // The count is asserted, not just expected, because the lines below index into records.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2]->table->desc.vendor, 0u);  // longer than 4 bytes: read as 0
    EXPECT_EQ(records[2]->table->desc.algorithm, 3u);
    EXPECT_EQ(records[1]->table->createInstance, nullptr);  // loaded on first use
    std::vector<std::string> dependencies;
    for (const Session::Module* m : session_->Modules())
        if (narrow(m->path) == narrow(kiv))
            for (const auto& d : m->dependencies) dependencies.push_back(narrow(d.path));
    EXPECT_EQ(dependencies, (std::vector<std::string>{dir_.string() + "/Quorin/TQKIV/libdep_a.so",
                                                      dir_.string() + "/Quorin/TQKIV/sub/libdep_b.so"}));
    // Nothing was loaded: listing needs only the registry values.
    EXPECT_EQ(events(), "");
}

TEST_F(StartUp, ADescriptionWithoutIdsLoadsItsModuleAndListsItsOwnTable) {
    const std::string module = install("core", "Quorin/TQKIV/libkzt_fixture_core.so");
    // With neither iuid nor cuid the entry cannot be listed by itself. The module has to be loaded
    // at start-up, and the implementations SERZ and FSCH come from its own table.
    setDispatch(8, u"whole", {.name = u"whole module", .path = wide(module)});
    start();
    EXPECT_EQ(events(), "load:core init:core");
    const auto iuids = listedIuids();
    EXPECT_NE(std::find(iuids.begin(), iuids.end(), KZTFourCC("SERZ")), iuids.end());
    EXPECT_NE(std::find(iuids.begin(), iuids.end(), KZTFourCC("FSCH")), iuids.end());
}

TEST_F(StartUp, ModulesInFoldersOthersCanChangeAreNotLoaded) {
    const std::string module = install("core", "Quorin/TQKIV/libkzt_fixture_core.so");
    // Apart from these permissions the set-up is the one of the test above, where the module does
    // load. The folder is checked before the load, so not even the module's initialiser runs.
    fs::permissions(dir_ / "Quorin/TQKIV", fs::perms(0777));
    setDispatch(8, u"whole", {.name = u"whole module", .path = wide(module)});
    start();
    EXPECT_EQ(events(), "");
    const auto errors = logger_.Messages(tqsdk::LOG_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("can be written by other users"), std::string::npos) << errors[0];
}

// Builds text from single code units. In a literal, a hex escape would swallow any hex digits that
// follow it.
std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

TEST_F(StartUp, CameraNamesFollowTheListedCaptureModulesUnlessAllCamerasAreEnabled) {
    // The texts are compared byte for byte further down, so both spellings of the name, the spaces
    // at the end and the unit 1 between entries all matter.
    const std::u16string zlxcNames = u"=Cam RGB" + units({1}) + u"=Cam DPT" + units({1}) + u">Quorin" +
                                     units({0xC2, 0xAE}) + u" Tavrix" + units({0xE2, 0x201E, 0xA2}) + u" 3D " +
                                     units({1}) + u">Quorin(R) Tavrix(TM) 3D ";
    const std::u16string hx7Names = units({1}) + u">HX7 ";
    // This text does not begin with a unit 1, unlike hx7Names. When it follows other names, its
    // first entry joins directly onto the last one before it.
    const std::u16string m540Names = u"=Quorin(R) Tavrix(TM) 3D Camera - Depth" + units({1}) +
                                     u"=Quorin(R) Tavrix(TM) 3D Camera - RGB" + units({1}) + u">MX820";
    struct Case {
        const char* label;
        std::vector<uint32_t> iuids;
        int enable64;   // -1: no value
        int enable32;
        // No value means that no names buffer may be attached at all, which differs from an empty
        // text.
        std::optional<std::u16string> names;
    };
    // The order of the iuids has no effect: "all three" lists M540 first, yet the names come out
    // as ZLXC, HX7, M540. Any nonzero value in either registry key suppresses the names, such as
    // the 2 in the 64-bit key, while 0 counts like a missing value.
    const std::vector<Case> cases = {
        {"no capture module", {}, -1, -1, std::nullopt},
        {"ZLXC", {KZTFourCC("ZLXC")}, -1, -1, zlxcNames},
        {"all three", {KZTFourCC("M540"), KZTFourCC("HX7C"), KZTFourCC("ZLXC")}, -1, -1,
         zlxcNames + hx7Names + m540Names},
        {"ZLXC and M540 joined", {KZTFourCC("ZLXC"), KZTFourCC("M540")}, -1, -1, zlxcNames + m540Names},
        {"enabled in the 32-bit key only", {KZTFourCC("ZLXC")}, -1, 1, std::nullopt},
        {"enabled in the 64-bit key", {KZTFourCC("ZLXC")}, 2, 0, std::nullopt},
        {"0 in both keys", {KZTFourCC("ZLXC")}, 0, 0, zlxcNames},
        {"an algorithm", {}, -1, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both trees are wiped because the registry outlives the session; otherwise entries and
        // switches from one case would leak into the next.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Quorin");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node");
        int n = 0;
        // The counter gives each description a key of its own, so they do not overwrite one
        // another. The path passes the folder filter, and the file is not opened.
        for (uint32_t iuid : c.iuids)
            setDispatch(8, wide(std::to_string(n++)), {.iuid = iuid, .cuid = kCapture, .name = u"cam",
                                                       .path = u"/opt/Quorin/TQKIV/cam.so"});
        // A description with an algorithm is not taken for a camera, even with the iuid and cuid
        // of one, so no names are expected.
        if (std::string(c.label) == "an algorithm")
            setDispatch(8, u"alg", {.iuid = KZTFourCC("ZLXC"), .cuid = kCapture, .algorithm = 1, .name = u"cam",
                                    .path = u"/opt/Quorin/TQKIV/cam.so"});
        if (c.enable64 >= 0) setNumber(u"Software\\Quorin\\TQSDK", u"EnableAllMFCameras", c.enable64);
        if (c.enable32 >= 0) setNumber(u"Software\\Wow6432Node\\Quorin\\TQSDK", u"EnableAllMFCameras", c.enable32);
        Session& s = start();
        const auto bytes = buffer(s, Session::kCameraNamesId);
        if (!c.names) {
            EXPECT_TRUE(bytes.empty());
        } else {
            // The buffer holds the text and a terminating zero unit, two bytes each. A text of 6
            // units therefore gives 14 bytes, the last two staying 0 from the initial fill.
            std::vector<uint8_t> expected((c.names->size() + 1) * 2, 0);
            std::memcpy(expected.data(), c.names->data(), c.names->size() * 2);
            EXPECT_EQ(bytes, expected);
        }
        // Ends the session before the next case deletes the registry trees it was started from.
        session_.reset();
    }
}

// Two sources are combined here: descriptions from the installer files, which are listed without
// loading, and modules found in the library folder, which are loaded at once.
TEST_F(StartUp, DeveloperModeReadsInstallerSourcesAndTheOwnFolder) {
    // The library folder is <dir>/a/b/; the installer sources lie two folders up.
    const fs::path library = dir_ / "a" / "b";
    install("core", "a/b/x64/libkzt_fixture_core.so");
    install("zlxc", "a/b/libkzt_own.so");
    install("hx7c", "a/b/libkztsession.so");  // the session itself is never loaded
    install("m540", "a/b/Quorin.Tavrix/anything.so");
    const fs::path sources = dir_ / "_studio/ltsdk_installer/runtime_installer";
    fs::create_directories(sources);
    // With 1100 letters in its value this line exceeds 1023 characters and is skipped. It comes
    // after the proper friendlyName, so "Saved state" survives only if the skipped line changes
    // nothing.
    const std::string longLine = " <RegistryValue Name=\"friendlyName\" Value=\"" + std::string(1100, 'z') +
                                 "\" Type=\"string\"/>";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // session reads it. The iuid of 99 stands outside any RegistryKey and must not count, and the
    // entry for missing.so must not end up among the modules. The variable in front of x64 drops
    // out of the path, which is then taken from the library folder.
    std::ofstream(sources / "core_components.wxi")
        << "<Wix>\n <RegistryValue Name=\"iuid\" Value=\"99\" Type=\"integer\"/>\n"
        << "    <RegistryKey Key=\"Software\\Quorin\" Root=\"HKLM\">\n"
        << "      <RegistryValue Name=\"iuid\" Value=\"" << KZTFourCC("SERZ") << "\" Type=\"integer\"/>\n"
        << "      <RegistryValue Name=\"cuid\" Value=\"" << KZTFourCC("SLZS") << "\" Type=\"integer\"/>\n"
        << "      <RegistryValue Name=\"group\" Value=\"8\" Type=\"integer\"/>\n"
        << "      <RegistryValue Name=\"subgroup\" Value=\"1\" Type=\"integer\"/>\n"
        << "      <RegistryValue Name=\"merit\" Value=\"41\" Type=\"integer\"/>\n"
        << "      <RegistryValue Name=\"versionMajor\" Value=\"1\" Type=\"integer\"/>\n"
        << "      <RegistryValue Name=\"friendlyName\" Value=\"Saved state\" Type=\"string\"/>\n"
        << longLine << "\n"
        << "      <RegistryValue Name=\"path\" Value=\"$(var.Product_arch)\\x64/libkzt_fixture_core.so\" Type=\"string\"/>\n"
        << "      <MultiStringValue>libdep_a.so</MultiStringValue>\n"
        << "      <MultiStringValue>libdep_b.so</MultiStringValue>\n"
        << "    </RegistryKey>\n"
        << "    <RegistryKey Key=\"k\" Root=\"HKLM\">\n"
        << "      <RegistryValue Name=\"iuid\" Value=\"5\" Type=\"integer\"/>\n"
        << "      <RegistryValue Name=\"path\" Value=\"missing.so\" Type=\"string\"/>\n"
        << "    </RegistryKey>\n</Wix>\n";
    // This key is opened but holds no values and is not closed, so it must add no module.
    std::ofstream(sources / "camera_kiv_components.wxi") << " <RegistryKey Key=\"k\" Root=\"HKLM\">\n";
    std::ofstream(sources / "x.wxi") << "not matched by the pattern\n";

    // The session is built directly so that the mode and the library folder can be chosen. Init
    // then does the start-up work, so everything on disk must be in place before it.
    session_.reset(new Session(Session::kDeveloperMode, {.libraryFolder = wide(library.string() + "/")}));
    ASSERT_EQ(session_->Init(), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(narrow(session_->QueryDataFolder()), library.string() + "/../../data");

    const auto debug = logger_.Messages(tqsdk::LOG_DEBUG);
    EXPECT_TRUE(contains(debug, "### Found description table in core_components.wxi for 'Saved state'"));
    // The double slash in the expected path arises because the library folder ends with a slash
    // and the appended part begins with one.
    const auto errors = logger_.Messages(tqsdk::LOG_ERROR);
    EXPECT_TRUE(contains(errors, "Line longer than 1023 characters skipped in " + library.string() +
                                     "//../../_studio/ltsdk_installer/runtime_installer/core_components.wxi"));
    // The own folder: Quorin.Tavrix takes any module, the library folder only libkzt*, minus the
    // SDK's own libraries.
    std::vector<std::string> loaded = modulePaths();
    // Sorted because the order should not matter for this check; the load order is checked through
    // the events.
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, (std::vector<std::string>{library.string() + "/Quorin.Tavrix/anything.so",
                                                library.string() + "/libkzt_own.so",
                                                library.string() + "/x64/libkzt_fixture_core.so"}));
    // Quorin.Tavrix is searched before the library folder itself. The core module is listed but
    // causes no event, since its description carries ids.
    EXPECT_EQ(events(), "load:m540 init:m540 load:zlxc init:zlxc");
    for (const Session::Module* m : session_->Modules()) {
        // Only the module from the installer file has dependencies to check, and they resolve
        // against its own x64 folder, not the library folder.
        if (narrow(m->path).find("fixture_core") == std::string::npos) continue;
        ASSERT_EQ(m->dependencies.size(), 2u);
        EXPECT_EQ(narrow(m->dependencies.front().path), library.string() + "/x64/libdep_a.so");
    }
    // An installer description of an implementation already listed is not listed again.
    session_.reset(new Session(Session::kDeveloperMode, {.libraryFolder = wide(library.string() + "/")}));
    // The entry can still be written after the session is built, because the registry is read in
    // Init. It repeats the iuid SERZ, group 8 and subgroup 1 of the installer entry. The different
    // merit, 1 against 41, and the different name do not make it another implementation.
    setDispatch(8, u"serz", {.iuid = KZTFourCC("SERZ"), .cuid = kztCuid::KZTSerializableService, .merit = 1,
                             .name = u"registry", .path = u"/opt/Quorin/TQKIV/x.so", .group = 8, .subgroup = 1});
    // Drops the messages of the first session, so the one expected below can only come from this
    // Init.
    logger_.Clear();
    session_->Init();
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_INFO),
                         "Module with such iuid already loaded: core_components.wxi 'Saved state'"));
}

TEST_F(StartUp, DeveloperModeWithoutInstallerSourcesSaysSo) {
    // No installer folder exists under the test folder. The error names the whole search pattern,
    // with the steps up from the library folder left unresolved.
    session_.reset(new Session(Session::kDeveloperMode, {.libraryFolder = wide(dir_.string() + "/lib/")}));
    session_->Init();
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR),
                         "!!! WXI files not found in " + dir_.string() +
                             "/lib//../../_studio/ltsdk_installer/runtime_installer/*_components.wxi"));
}

TEST_F(StartUp, OrdinaryModeSearchesNeitherTheLibraryFolderNorInstallerSources) {
    install("zlxc", "a/b/libkzt_own.so");
    // The folder is left empty on purpose of the check: a search would report missing files, as in
    // the test above, so an empty error log shows that none took place. Likewise libkzt_own.so
    // would be loaded in developer mode.
    fs::create_directories(dir_ / "_studio/ltsdk_installer/runtime_installer");
    session_.reset(new Session(0, {.libraryFolder = wide((dir_ / "a/b/").string())}));
    session_->Init();
    EXPECT_TRUE(session_->Modules().empty());
    EXPECT_TRUE(logger_.Messages(tqsdk::LOG_ERROR).empty());
}

TEST_F(StartUp, TheKeepModulesMarkerLeavesModulesLoaded) {
    const std::string module = install("zlxc", "m/libkzt_cam.so");
    Session& s = start();
    ASSERT_EQ(s.LoadImplFromFile(wide(module).c_str()), KZT_STATUS_NO_ERROR);
    const uint8_t marker = 1;
    // The marker has to be attached while the session lives, since it takes effect when the
    // session is destroyed.
    ASSERT_EQ(s.AttachBuffer(Session::kKeepModulesId, &marker, 1), 0);
    session_.reset();
    // No unload event may follow, although the session is gone by now.
    EXPECT_EQ(events(), "load:zlxc init:zlxc");
    // GetModuleHandleW finds a loaded module without adding a reference, so the single FreeLibrary
    // below drops the one the session left, and the module unloads.
    HMODULE handle = GetModuleHandleW(wide(module).c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(FreeLibrary(handle));  // the test gives back the load the session kept
    EXPECT_EQ(events(), "load:zlxc init:zlxc unload:zlxc");
}

}  // namespace
