// The simulated host's device events: each camera's interfaces arrive and leave as the description
// file changes, with nobody enumerating, and the camera leaves with nobody listening either.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "VideoFixture.h"
#include "platform/service_sim.h"
#include "platform/strings.h"
#include "simcam/CameraRegistry.h"
#include "simcam/Devices.h"

namespace {

using platform::service::DeviceChange;

struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<DeviceChange, std::string>> events;  // guarded by mutex

    // Returns false when 30 seconds pass with fewer events. The count is the total since
    // subscribing, not the number of new events, so the test asks for 4, 8 and 12.
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= count; });
    }
};

class DeviceEvents : public videotest::VideoTest {
protected:
    void SetUp() override {
        VideoTest::SetUp();
        dir_ = std::filesystem::temp_directory_path() / ("simcam-events-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = dir_ / "cameras";
        // The temporary stream closes at the end of the statement, so the text is written before
        // the environment variable names the file.
        std::ofstream(path_) << "camera serial=3001\n";
        ::setenv("HX_SIMCAM_CONFIG", path_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("HX_SIMCAM_CONFIG");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        VideoTest::TearDown();
    }
    std::filesystem::path dir_, path_;
};

TEST_F(DeviceEvents, TheDescriptionFileDrivesArrivalAndRemovalOfEachInterface) {
    auto provider = simcam::DeviceEvents();
    Heard heard;
    // Events may be delivered on another thread, hence the lock; heard is captured by reference
    // and must outlive the subscription.
    const uint64_t token = provider->subscribe([&](DeviceChange change, const std::u16string& name) {
        std::lock_guard lock(heard.mutex);
        heard.events.emplace_back(change, platform::toUtf8(name));
        heard.changed.notify_all();
    });
    // Subscribing applies the file: the camera's composite device and its three sources arrive.
    ASSERT_TRUE(heard.WaitFor(4));
    // Each rewrite in this test differs in length from the text before it (19, 5, 26, then 13
    // bytes), so size alone reveals the change.
    std::ofstream(path_, std::ios::trunc) << "none\n";
    ASSERT_TRUE(heard.WaitFor(8));
    std::ofstream(path_, std::ios::trunc) << "camera serial=3001 # back\n";
    ASSERT_TRUE(heard.WaitFor(12));
    provider->unsubscribe(token);
    {
        std::lock_guard lock(heard.mutex);
        // Exactly 12, so a duplicate or extra event fails the test.
        ASSERT_EQ(heard.events.size(), 12u);
        // i / 4 is the round and i % 4 the interface: event 6 falls in round 1, a removal, and
        // must carry the name of event 2. Removal thus follows the order of arrival.
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(heard.events[i].first, i / 4 == 1 ? DeviceChange::RemoveComplete : DeviceChange::Arrival) << i;
            EXPECT_EQ(heard.events[i].second, heard.events[i % 4].second) << i;
        }
        EXPECT_EQ(heard.events[0].second,
                  "\\\\?\\USB#VID_2F5E&PID_0A80#3001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
        for (size_t i = 1; i < 4; ++i) {
            EXPECT_NE(heard.events[i].second.find("vid_2f5e&pid_0a80&mi_"), std::string::npos);
            // Source names carry the serial as eight hexadecimal digits, 3001 being 0xbb9, whereas
            // the composite's name above has it in decimal.
            EXPECT_NE(heard.events[i].second.find("00000bb9"), std::string::npos);  // serial 3001
        }
    }
    // Nobody listens and nobody enumerates: the camera still leaves when its description says so.
    auto& registry = simcam::CameraRegistry::instance();
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;
    const uint64_t watching =
        registry.subscribe([&](simcam::CameraRegistry::Change change, const std::shared_ptr<simcam::Camera>& camera) {
            if (change != simcam::CameraRegistry::Change::Detached || camera->serial() != 3001) return;
            std::lock_guard lock(mutex);
            gone = true;
            changed.notify_all();
        });
    std::ofstream(path_, std::ios::trunc) << "none # again\n";
    {
        std::unique_lock lock(mutex);
        // EXPECT rather than ASSERT, so a timeout still reaches unsubscribe before the captured
        // locals go out of scope.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return gone; }));
    }
    registry.unsubscribe(watching);
    EXPECT_EQ(registry.find(3001), nullptr);
}

}  // namespace
