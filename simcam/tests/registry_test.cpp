// Attached cameras by serial, and a camera's state kept in a file across runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Host.h"
#include "simcam/CameraRegistry.h"

namespace simcam::test {
namespace {

std::shared_ptr<Camera> makeCamera(uint32_t serial) {
    CameraConfig config;
    config.serial = serial;
    config.clock = std::make_shared<platform::FakeClock>();
    return Camera::create(config);
}

// Listeners hear each change once, outside the registry's lock (they may call it back), and no
// more once unsubscribed.
TEST(Registry, ListenersHearAttachAndDetachOutsideTheLock) {
    CameraRegistry registry;
    std::vector<std::string> heard;
    const uint64_t token = registry.subscribe([&](CameraRegistry::Change change, const std::shared_ptr<Camera>& camera) {
        const bool listed = registry.find(camera->serial()) != nullptr;  // would deadlock under the lock
        heard.push_back((change == CameraRegistry::Change::Attached ? "+" : "-") + std::to_string(camera->serial()) +
                        (listed ? " listed" : " gone"));
    });
    EXPECT_NE(token, 0u);
    EXPECT_TRUE(registry.attach(makeCamera(11)));
    EXPECT_FALSE(registry.attach(makeCamera(11)));  // refused: nothing heard
    EXPECT_TRUE(registry.attach(makeCamera(22)));
    EXPECT_TRUE(registry.detach(11));
    EXPECT_FALSE(registry.detach(11));
    registry.clear();
    EXPECT_EQ(heard, (std::vector<std::string>{"+11 listed", "+22 listed", "-11 gone", "-22 gone"}));
    registry.unsubscribe(token);
    registry.unsubscribe(token);  // unknown now: ignored
    EXPECT_TRUE(registry.attach(makeCamera(33)));
    EXPECT_EQ(heard.size(), 4u);
    // A listener may unsubscribe itself from inside its call.
    uint64_t self = 0;
    int calls = 0;
    self = registry.subscribe([&](CameraRegistry::Change, const std::shared_ptr<Camera>&) {
        ++calls;
        registry.unsubscribe(self);
    });
    EXPECT_TRUE(registry.detach(33));
    EXPECT_TRUE(registry.attach(makeCamera(44)));
    EXPECT_EQ(calls, 1);
}

TEST(Registry, SeveralCamerasBySerial) {
    CameraRegistry registry;
    auto a = makeCamera(11), b = makeCamera(22);
    EXPECT_TRUE(registry.attach(a));
    EXPECT_TRUE(registry.attach(b));
    EXPECT_FALSE(registry.attach(makeCamera(11)));
    EXPECT_FALSE(registry.attach(nullptr));
    EXPECT_EQ(registry.find(22), b);
    EXPECT_EQ(registry.find(33), nullptr);
    EXPECT_EQ(registry.present(), (std::vector<std::shared_ptr<Camera>>{a, b}));

    // Each camera answers with its own flash.
    auto xa = openExtensionUnit(*a), xb = openExtensionUnit(*b);
    EXPECT_EQ(word(ordinary(xa.p, kCmdFlashRead, kCalibrationSlot + kModuleInfoOffset, 256), 0), kReplyDone);
    EXPECT_EQ(word(xuRead(xa.p, kCommandChannel, 256).bytes, 0), 11u);
    EXPECT_EQ(word(ordinary(xb.p, kCmdFlashRead, kCalibrationSlot + kModuleInfoOffset, 256), 0), kReplyDone);
    EXPECT_EQ(word(xuRead(xb.p, kCommandChannel, 256).bytes, 0), 22u);

    a->unplug();
    EXPECT_EQ(registry.present(), (std::vector<std::shared_ptr<Camera>>{b}));
    EXPECT_TRUE(registry.detach(22));
    EXPECT_FALSE(b->present());
    EXPECT_FALSE(registry.detach(22));
    registry.clear();
    EXPECT_TRUE(registry.all().empty());
}

class PersistTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("simcam-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = (dir / "camera.state").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::string path;
};

TEST_F(PersistTest, FlashSurvivesARestartOfTheProgram) {
    CameraConfig config;
    config.serial = 555;
    config.firmwareVersion = "1.0.70.2";
    config.clock = std::make_shared<platform::FakeClock>();
    {
        auto camera = Camera::openPersistent(path, config);
        ASSERT_TRUE(camera);
        EXPECT_TRUE(std::filesystem::exists(path));
        auto xu = openExtensionUnit(*camera);
        ASSERT_EQ(word(ordinary(xu.p, kCmdFlashBracket, 0, 0), 0), kReplyDone);
        ASSERT_EQ(word(ordinary(xu.p, kCmdFlashWrite, 0xAB000, 256), 0), kReplyDone);
        ASSERT_EQ(xuWrite(xu.p, kCommandChannel, std::vector<uint8_t>(256, 0x77)), S_OK);
        ASSERT_EQ(word(ordinary(xu.p, kCmdFlashBracket, 1, 0), 0), kReplyDone);
        // Already in the file before the camera goes away.
        auto copy = Camera::openPersistent(path, CameraConfig{});
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->readFlash(0xAB000, 256), std::vector<uint8_t>(256, 0x77));
    }
    CameraConfig other;
    other.serial = 1;  // the file's identity wins
    other.clock = std::make_shared<platform::FakeClock>();
    auto again = Camera::openPersistent(path, other);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->serial(), 555u);
    EXPECT_EQ(again->firmwareVersion(), "1.0.70.2");
    EXPECT_EQ(again->readFlash(0xAB000, 256), std::vector<uint8_t>(256, 0x77));
    EXPECT_EQ(word(again->readFlash(kCalibrationSlot + kModuleInfoOffset, 4), 0), 555u);
}

// The bytes this thread has handed to write calls so far (the camera writes on its caller's thread;
// other threads of the program do not count).
uint64_t bytesWritten() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    ADD_FAILURE() << "no write count in /proc/thread-self/io";
    return 0;
}

// A page costs the file its own bytes, not a whole camera: every page writes its 256 bytes (the
// first one after a checked state also the word that marks the file unchecked), the bracket's end
// writes the checksum and the version word back, a bracket that changed nothing writes nothing, an
// erase writes the pages it changed. (The first page is not counted: a sanitizer build's checks
// write on the thread the first time a call path runs.)
TEST_F(PersistTest, EachPageWritesOnlyItsOwnBytes) {
    CameraConfig config;
    config.clock = std::make_shared<platform::FakeClock>();
    auto camera = Camera::openPersistent(path, config);
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->readFlash(0xAB000, 2 * kSectorSize), std::vector<uint8_t>(2 * kSectorSize, 0xFF));
    auto xu = openExtensionUnit(*camera);
    const auto page = [&](uint8_t value) {
        const uint64_t before = bytesWritten();
        EXPECT_EQ(xuWrite(xu.p, kCommandChannel, std::vector<uint8_t>(kPageSize, value)), S_OK);
        return bytesWritten() - before;
    };
    const auto exchange = [&](const std::vector<uint8_t>& request) {
        const uint64_t before = bytesWritten();
        EXPECT_EQ(word(command(xu.p, request), 0), kReplyDone);
        return bytesWritten() - before;
    };
    ASSERT_EQ(word(ordinary(xu.p, kCmdFlashBracket, 0, 0), 0), kReplyDone);
    ASSERT_EQ(word(ordinary(xu.p, kCmdFlashWrite, 0xAB000, 4 * kPageSize), 0), kReplyDone);
    page(0x10);
    std::vector<uint64_t> perPage;
    for (uint8_t value = 0x11; value < 0x14; ++value) perPage.push_back(page(value));
    EXPECT_EQ(perPage, (std::vector<uint64_t>{kPageSize, kPageSize, kPageSize}));
    EXPECT_EQ(exchange(block(kCmdFlashErase, kEraseSector4K, 7, 0xAC000, 0)), 0u)
        << "an erased sector erased again changes nothing";
    EXPECT_EQ(exchange(block(kCmdFlashBracket, kSubCodeOrdinary, 7, 1, 0)), 8u + 4u)
        << "the checksum and the version word";
    EXPECT_EQ(exchange(block(kCmdFlashBracket, kSubCodeOrdinary, 7, 0, 0)), 0u);
    EXPECT_EQ(exchange(block(kCmdFlashWrite, kSubCodeOrdinary, 7, 0xAB400, kPageSize)), 0u);
    EXPECT_EQ(page(0x20), 4u + kPageSize) << "the mark and the page";
    EXPECT_EQ(exchange(block(kCmdFlashBracket, kSubCodeOrdinary, 7, 1, 0)), 8u + 4u);
    uint64_t before = bytesWritten();
    EXPECT_TRUE(camera->flush());
    EXPECT_EQ(bytesWritten() - before, 0u);
    EXPECT_EQ(exchange(block(kCmdFlashErase, kEraseSector4K, 7, 0xAB000, 0)), 4u + 5 * kPageSize)
        << "the mark and the sector's pages that were written";
    camera.reset();
    auto again = Camera::openPersistent(path, config);
    ASSERT_TRUE(again) << "checked again at the camera's end";
    EXPECT_EQ(again->readFlash(0xAB000, kSectorSize), std::vector<uint8_t>(kSectorSize, 0xFF));
}

// The host killed after any page of a write: the next run finds the file a camera, with every page
// written before the kill and nothing after it, as a real flash keeps them.
TEST_F(PersistTest, AKillAfterAnyPageLeavesThePagesWrittenSoFar) {
    constexpr int kPages = 6;
    for (int kill = 0; kill <= kPages; ++kill) {
        SCOPED_TRACE(kill);
        std::filesystem::remove(path);
        CameraConfig config;
        config.clock = std::make_shared<platform::FakeClock>();
        ASSERT_TRUE(Camera::openPersistent(path, config));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto camera = Camera::openPersistent(path, config);
            if (!camera) ::_exit(2);
            auto xu = openExtensionUnit(*camera);
            if (word(ordinary(xu.p, kCmdFlashBracket, 0, 0), 0) != kReplyDone ||
                word(ordinary(xu.p, kCmdFlashWrite, 0xAB000, kPages * kPageSize), 0) != kReplyDone)
                ::_exit(3);
            for (int page = 0; page < kill; ++page)
                if (xuWrite(xu.p, kCommandChannel, std::vector<uint8_t>(kPageSize, uint8_t(0x20 + page))) != S_OK)
                    ::_exit(4);
            ::raise(SIGKILL);
            ::_exit(5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        auto left = Camera::openPersistent(path, config);
        ASSERT_TRUE(left);
        for (int page = 0; page < kPages; ++page)
            EXPECT_EQ(left->readFlash(0xAB000 + page * kPageSize, kPageSize),
                      std::vector<uint8_t>(kPageSize, page < kill ? uint8_t(0x20 + page) : uint8_t(0xFF)))
                << page;
    }
}

// A state file that may not be written, or whose folder may not be written, is write-protected
// flash: erases and writes fail and the file keeps every byte (even for root, who could write it).
TEST_F(PersistTest, AStateThatMayNotBeWrittenIsWriteProtectedFlash) {
    namespace fs = std::filesystem;
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "read-only folder" : "file mode 0444");
        fs::remove(path);
        CameraConfig config;
        config.serial = 556;
        config.clock = std::make_shared<platform::FakeClock>();
        ASSERT_TRUE(Camera::openPersistent(path, config));
        const auto before = fs::last_write_time(path);
        std::ifstream original(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(original)), {});
        const fs::path locked = folder ? dir : fs::path(path);
        const fs::perms kept = fs::status(locked).permissions();
        fs::permissions(locked, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        {
            auto camera = Camera::openPersistent(path, config);
            ASSERT_TRUE(camera);
            auto xu = openExtensionUnit(*camera);
            EXPECT_EQ(word(command(xu.p, block(kCmdFlashErase, kEraseSector4K, 7, 0xAB000, 0)), 0), kReplyFailed);
            EXPECT_EQ(word(ordinary(xu.p, kCmdFlashWrite, 0xAB000, 256), 0), kReplyFailed);
            EXPECT_EQ(word(ordinary(xu.p, kCmdFlashBracket, 1, 0), 0), kReplyDone);
            EXPECT_FALSE(camera->flush());
            EXPECT_EQ(camera->readFlash(0xAB000, 4), std::vector<uint8_t>(4, 0xFF));
        }
        fs::permissions(locked, kept);
        std::ifstream after(path, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), bytes);
        EXPECT_EQ(fs::last_write_time(path), before);
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
}

TEST_F(PersistTest, ForeignFileIsNeverOverwritten) {
    {
        std::ofstream out(path);
        out << "not a camera";
    }
    EXPECT_EQ(Camera::openPersistent(path, CameraConfig{}), nullptr);
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not a camera");
}

TEST_F(PersistTest, SaveWritesAFileAnotherRunCanOpen) {
    auto camera = makeCamera(808);
    camera->writeFlashRaw(0xAC000, {1, 2, 3});
    EXPECT_TRUE(camera->save(path));
    EXPECT_FALSE(camera->flush());  // not a persistent camera
    auto loaded = Camera::openPersistent(path, CameraConfig{});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->serial(), 808u);
    EXPECT_EQ(loaded->readFlash(0xAC000, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(camera->save((dir / "missing" / "x").string()));
}

}  // namespace
}  // namespace simcam::test
