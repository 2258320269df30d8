// The cameras attached to this host as the Media Foundation stand-in enumerates them.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "simcam/CameraRegistry.h"
#include "simcam/Devices.h"
#include "simcam/VideoCamera.h"

namespace simcam {
namespace {

// The variable is read anew on each refresh. Unset or empty, it leads to one default camera;
// otherwise it is the path of the description file, which passes through applyFile and
// VideoHost::parse into the camera registry and the host camera links, where devices() picks the
// cameras up. Refreshes come from enumeration and from the watch thread.
constexpr const char* kConfigVariable = "HX_SIMCAM_CONFIG";
// The limit is inclusive: a file of exactly 1048576 bytes is read, one byte more and it is not
// opened.
constexpr off_t kMaxDescriptionBytes = 1 << 20;

// What must be remembered between refreshes: the stamp tells whether the file has to be applied
// again, and the two sets tell which cameras and links came from it, so that those attached by
// other code are left alone.
struct HostState {
    std::mutex mutex;
    // Set by the first refresh, with or without a file. It keeps the default camera from coming
    // back after a program has detached it.
    bool started = false;             // guarded by mutex
    // False while started is true means that the file was already absent at the last apply.
    bool haveStamp = false;           // guarded by mutex
    struct timespec mtime {};         // guarded by mutex: the description file as last applied
    // -1 stands for an absent file, a size that stat does not give for a real one.
    off_t size = -1;                  // guarded by mutex
    std::set<uint32_t> fromFile;      // guarded by mutex: serials the file attached
    std::set<std::string> hostsFromFile;  // guarded by mutex: host camera links the file attached
};
HostState& host() {
    CameraRegistry::instance();  // made first, so that it outlives the state
    static HostState state;
    return state;
}

// Re-applies the description file whenever it is written, moved in or removed, from the first
// refresh that finds it named on: a camera leaves when its description says so, enumerated or not.
// One thread for the process; a newly named file's folder is watched as well.
class ConfigWatch {
public:
    // The thread starts only if both descriptors were made. Without it the file is still applied,
    // but only when something else calls refresh.
    ConfigWatch() {
        changes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (changes_ >= 0 && stop_ >= 0) thread_ = std::thread([this] { run(); });
    }
    // The order matters: wake the thread, join it, then close. Closing first would leave it
    // polling descriptors that are gone or already reused.
    ~ConfigWatch() {
        if (thread_.joinable()) {
            // An eventfd takes a counter of exactly eight bytes; a shorter write would fail and
            // the join would wait without end.
            const uint64_t one = 1;
            ssize_t written = ::write(stop_, &one, sizeof one);
            (void)written;
            thread_.join();
        }
        if (changes_ >= 0) ::close(changes_);
        if (stop_ >= 0) ::close(stop_);
    }
    ConfigWatch(const ConfigWatch&) = delete;
    ConfigWatch& operator=(const ConfigWatch&) = delete;

    // The folder is watched again on every call: one removed and made anew is another folder.
    void follow(const std::string& file) {
        // The watch thread compares name_ with its events while another thread may be in here.
        std::lock_guard lock(mutex_);
        // Refresh calls this each time, so a folder that can't be watched is reported only when
        // the path differs from the last one.
        const bool changed = file != file_;
        file_ = file;
        const size_t slash = file.rfind('/');
        // "cams.txt" gives ".", "/cams.txt" gives "/", and "/etc/cams.txt" gives "/etc".
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        // Events name an entry relative to its folder, so only the last part of the path can match
        // them.
        name_ = slash == std::string::npos ? file : file.substr(slash + 1);
        // The folder is watched, not the file, because a watch on a file stays with that inode and
        // would miss a new file moved over it. IN_CLOSE_WRITE waits until the writer closes the
        // file, which avoids reading it half written. Adding a folder that is already watched
        // updates its watch and makes no second one.
        const bool watched =
            changes_ >= 0 &&
            ::inotify_add_watch(changes_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) >= 0;
        if (!watched && changed)
            std::fprintf(stderr, "simcam: cannot watch the camera description %s: %s\n", file.c_str(),
                         std::strerror(errno));
    }

private:
    // Sleeps until the folder changes or the destructor signals, and turns a burst of events into
    // one refresh. A poll failure other than an interrupted call ends the thread.
    void run() {
        // The bytes are read in place as inotify_event, which needs that type's alignment. The
        // kernel puts whole events into the buffer, so none is cut at its end.
        alignas(inotify_event) char events[4096];
        for (;;) {
            pollfd polled[2] = {{changes_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(polled, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the changes, so that pending file events don't delay the shutdown.
            if (polled[1].revents) return;
            bool ours = false;
            ssize_t n;
            // The descriptor doesn't block: read returns -1 once the queue is empty, which ends
            // the loop and leads back to poll.
            while ((n = ::read(changes_, events, sizeof events)) > 0) {
                std::lock_guard lock(mutex_);
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    // An event about the folder itself has len 0 and carries no name to compare.
                    if (event->len && name_ == event->name) ours = true;
                    // Events vary in size: a 16-byte header, then the name padded with zeros to
                    // len. For "cams.txt" len is 16, so the next event starts 32 bytes on.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            // Called with mutex_ released, because refresh calls follow(), which locks it again on
            // this same thread and would deadlock.
            if (ours) VideoHost::refresh();
        }
    }

    std::mutex mutex_;
    // file_ serves only to notice a new path; name_ is what events are matched against.
    std::string file_, name_;  // guarded by mutex_
    int changes_ = -1;
    int stop_ = -1;
    std::thread thread_;
};

// Made after the host state and the camera registry, so that it stops before they go.
ConfigWatch& configWatch() {
    static ConfigWatch watch;
    return watch;
}

// Matches the exact spelling, case included. On an unknown word it returns false and leaves kind
// unset.
bool parseKind(const std::string& word, SourceKind& kind) {
    if (word == "Z") kind = SourceKind::Depth;
    else if (word == "LR") kind = SourceKind::LeftRight;
    else if (word == "Third") kind = SourceKind::Third;
    else if (word == "X") kind = SourceKind::Unclassified;
    else return false;
    return true;
}

// Attaches what the file lists; detaches what it attached before and no longer lists.
void applyFile(const std::string& path, HostState& state) {
    std::vector<VideoHost::CameraLine> cameras;
    std::vector<HostCameraConfig> hosts;
    struct stat st {};
    // Only a regular file is read: a directory reads as nothing, a FIFO would block the host.
    std::ifstream in;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxDescriptionBytes)
        in.open(path);
    // With nothing read, both lists stay empty, so the steps below detach all that the file
    // attached earlier. Removing the file takes its cameras away by this path.
    if (!in.is_open() || !in) {
        std::fprintf(stderr, "simcam: cannot read the camera description %s (%s); no camera attached from it\n",
                     path.c_str(),
                     ::stat(path.c_str(), &st) != 0 ? "missing"
                     : !S_ISREG(st.st_mode)          ? "not a regular file"
                     : st.st_size > kMaxDescriptionBytes ? "larger than 1 MiB"
                                                     : "unreadable");
    } else {
        // An empty file makes this insertion set the fail bit, but str() still returns an empty
        // text, which parses as a list of no cameras.
        std::stringstream text;
        text << in.rdbuf();
        std::string errors;
        // A false result does not discard the good lines. A camera whose line has gone bad is no
        // longer listed, though, and is detached below.
        if (!VideoHost::parse(text.str(), cameras, hosts, errors)) {
            std::istringstream lines(errors);
            for (std::string line; std::getline(lines, line);)
                std::fprintf(stderr, "simcam: %s: %s; the line is ignored\n", path.c_str(), line.c_str());
        }
    }
    auto& registry = CameraRegistry::instance();
    std::set<uint32_t> listed;
    for (auto& line : cameras) {
        // Starts from the defaults; a line overrides only the fields that it names.
        CameraConfig config;
        if (line.serial) config.serial = *line.serial;
        if (line.firmware) config.firmwareVersion = *line.firmware;
        config.platformCamera = line.platformCamera;
        std::shared_ptr<Camera> camera;
        if (line.state) {
            camera = Camera::openPersistent(*line.state, config);
            if (!camera) continue;  // reported with its reason; the file is left as it is
        }
        // A camera opened from its state is asked for its own serial, since that is the one
        // compared with the registry and with fromFile.
        uint32_t serial = camera ? camera->serial() : config.serial;
        listed.insert(serial);
        // The new line's options are dropped here, so editing only the options of an attached
        // camera does not change it. A second line with the same serial ends here too.
        if (registry.find(serial)) continue;  // attached already: keep it as it is
        if (!camera) camera = Camera::create(config);
        // Set before attaching, so that an enumeration on another thread doesn't meet the camera
        // without its options.
        VideoCamera::of(camera)->setOptions(line.options);
        // Only a serial attached here is recorded. A camera that a program attached itself may be
        // listed too, but is not detached when its line goes.
        if (registry.attach(camera)) state.fromFile.insert(serial);
    }
    std::set<std::string> hostLinks;
    for (const auto& h : hosts) {
        HostCameras::attach(h);
        hostLinks.insert(h.link);
    }
    // Compares with the previous set, so it must run before that is replaced: with a and b before
    // and b and c now, only a is detached.
    for (const auto& link : state.hostsFromFile)
        if (!hostLinks.count(link)) HostCameras::detach(link);
    state.hostsFromFile = std::move(hostLinks);
    // With serials 1 and 2 from before and 2 and 3 listed, 3 was added above, 2 stays and 1 is
    // detached. Erasing returns the next iterator, so that branch must not advance it again.
    for (auto it = state.fromFile.begin(); it != state.fromFile.end();) {
        if (!listed.count(*it)) {
            registry.detach(*it);
            it = state.fromFile.erase(it);
        } else {
            ++it;
        }
    }
}

// Any failure to open counts as absent, not only a key that isn't there; the caller then tries to
// create it.
bool keyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The handle is closed at once, because only the key itself is wanted and no value is written.
bool createKey(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// What plug-and-play leaves in the registry when a camera's interfaces first arrive: the interface
// key of each source under the camera interface class, and its device's instance key. They stay
// after the camera leaves, as on a real host. Whether they arrived before is the registry's to say,
// not this process's: a program may switch to another registry store between enumerations.
void writeInterfaceKeys(const VideoCamera& video) {
    for (SourceKind kind : video.options().order) {
        const std::u16string name = platform::mf::deviceInterfaceKeyName(platform::toUtf16(video.symbolicLink(kind)));
        if (name.empty()) continue;
        // "##?#USB#VID_..&MI_0N#7&...#{class}": the bus, the device id and the instance.
        const size_t bus = name.find(u'#', 4), instance = name.find(u'#', bus + 1), cls = name.find(u"#{", instance + 1);
        // All three need the test: a failed search gives npos, npos + 1 wraps to 0, and the next
        // search starts again from the front and may find a wrong '#'. In
        // "##?#USB#VID_1&MI_00#7&a#{c}" the positions are 7, 19 and 23.
        if (bus == std::u16string::npos || instance == std::u16string::npos || cls == std::u16string::npos) continue;
        const std::u16string parameters =
            std::u16string(platform::mf::kCameraInterfaceClassKey) + u"\\" + name + u"\\#GLOBAL\\Device Parameters";
        // This key alone decides whether the source arrived before, so a known source costs one
        // lookup per enumeration.
        if (keyExists(parameters)) continue;
        bool ok = createKey(parameters);
        // createKey stands before "&& ok" so that the second key is tried even if the first
        // failed. The example above gives "USB\VID_1&MI_00\7&a" below Enum.
        ok = createKey(u"SYSTEM\\CurrentControlSet\\Enum\\" + name.substr(4, bus - 4) + u"\\" +
                       name.substr(bus + 1, instance - bus - 1) + u"\\" + name.substr(instance + 1, cls - instance - 1) +
                       u"\\Device Parameters") && ok;
        if (!ok)
            std::fprintf(stderr, "simcam: cannot write the device keys of %s\n", platform::toUtf8(name).c_str());
    }
}

}  // namespace

// Builds a fresh list on each call, simulated cameras first and host cameras after them. It holds
// no state of its own; what it lists lives in the registries.
class SimulatedCameras final : public platform::mf::CaptureDeviceProvider {
public:
    std::vector<platform::mf::CaptureDevice> devices() override {
        // Comes first, so that the list reflects the file as it is now, even where no watch thread
        // runs.
        VideoHost::refresh();
        std::vector<platform::mf::CaptureDevice> out;
        for (auto& camera : CameraRegistry::instance().present()) {
            auto video = VideoCamera::of(camera);
            // Done before the devices are handed out, so that a caller can look up a link's
            // registry keys as soon as it has the list.
            writeInterfaceKeys(*video);
            // Each source becomes a device of its own, in the configured order: Z, LR and Third
            // make three entries. The friendly name depends on the kind alone, so two cameras show
            // the same names.
            for (SourceKind kind : video->options().order) {
                platform::mf::CaptureDevice device;
                device.friendlyName = platform::toUtf16(VideoCamera::friendlyName(kind));
                device.symbolicLink = platform::toUtf16(video->symbolicLink(kind));
                // The caller may keep the device for long; a shared pointer in the callback would
                // keep a detached camera alive with it.
                std::weak_ptr<VideoCamera> weak = video;
                device.activate = [weak, kind](REFIID riid, void** object) -> HRESULT {
                    auto v = weak.lock();
                    if (!v) return MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
                    IUnknown* source = nullptr;
                    HRESULT hr = v->createSource(kind, &source);
                    if (FAILED(hr)) return hr;
                    // QueryInterface takes its own reference for the caller, so the one from
                    // createSource is released whether it succeeds or not. If the interface isn't
                    // supported, that release gives up the only reference obtained here.
                    hr = source->QueryInterface(riid, object);
                    source->Release();
                    return hr;
                };
                out.push_back(std::move(device));
            }
        }
        for (const auto& host : HostCameras::present()) out.push_back(HostCameraDevice(host));
        return out;
    }
};

// Each call makes a new provider, which is cheap because the provider carries no data.
std::shared_ptr<platform::mf::CaptureDeviceProvider> CaptureDevices() { return std::make_shared<SimulatedCameras>(); }

// Holds the state's mutex to the end, so that enumeration and the watch thread can't apply the
// file at the same time. The mutex isn't recursive: nothing called from here may call refresh.
void VideoHost::refresh() {
    HostState& state = host();
    std::lock_guard lock(state.mutex);
    const char* path = std::getenv(kConfigVariable);
    if (!path || !*path) {
        // Runs once per process, and not at all if a file was applied before. Unsetting the
        // variable later therefore neither adds the default camera nor detaches those from the
        // file.
        if (!state.started) {
            state.started = true;
            // A new machine finds one camera with no set-up, running the released firmware.
            CameraConfig config;
            config.firmwareVersion = kReleasedFirmware;
            // A program that attached cameras of its own before the first refresh doesn't get the
            // default one as well.
            if (CameraRegistry::instance().all().empty()) CameraRegistry::instance().attach(Camera::create(config));
        }
        return;
    }
    // The watch is set before stat: a write that falls between the two is then signalled and
    // brings another refresh. The other way round it could go unnoticed.
    configWatch().follow(path);
    struct stat st {};
    bool exists = ::stat(path, &st) == 0;
    // Size and modification time, down to nanoseconds, stand for the content. An absent file
    // counts as changed here, and the next test sorts out the repeats.
    bool changed = !state.started || !state.haveStamp || !exists || st.st_size != state.size ||
                   st.st_mtim.tv_sec != state.mtime.tv_sec || st.st_mtim.tv_nsec != state.mtime.tv_nsec;
    if (!changed) return;
    // When a present file vanishes, haveStamp is still true, so the file is applied once more to
    // detach its cameras; later refreshes return here. When it comes back, the false haveStamp
    // makes it count as changed.
    if (!exists && state.started && !state.haveStamp) return;  // still missing: reported once
    state.started = true;
    // The stamp was taken before the file is read, so a write during the read gives a newer time
    // and the file is applied again.
    state.haveStamp = exists;
    state.size = exists ? st.st_size : -1;
    if (exists) state.mtime = st.st_mtim;
    applyFile(path, state);
}

// The words of a line up to its comment; a double-quoted part belongs to its word, may hold '#' and
// blanks, and loses its quotes. False for an unclosed quote.
bool splitWords(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        // Inside quotes only the closing quote is special; there is no escape for a quote
        // character.
        if (quoted) {
            if (c == '"') quoted = false;
            else word += c;
            continue;
        }
        // Ends the line even in the middle of a word: "link=a#b" gives "link=a".
        if (c == '#') break;
        if (c == '"') {
            // Setting inWord here makes "" an empty word instead of nothing. The word goes on
            // after the closing quote, so name="Front #1" becomes name=Front #1.
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            // Runs of blanks give no empty words. The carriage return counts as a blank, so files
            // with Windows line ends work too.
            if (inWord) words.push_back(std::move(word));
            // A moved-from string has no specified content, so it must be cleared before the next
            // word.
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted) return false;
    if (inWord) words.push_back(std::move(word));
    return true;
}

// Stops at the first fault with its reason in why. The host may then be half filled, so the caller
// must drop it. Keys may come in any order, and the last of a repeated key wins.
bool parseHost(const std::vector<std::string>& words, HostCameraConfig& host, std::string& why) {
    bool haveName = false, haveLink = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        // The comma expression sets why and then yields false as the result. The split is at the
        // first '=', so link=a=b has the value a=b.
        if (eq == std::string::npos) return why = "expected key=value, found \"" + words[i] + "\"", false;
        const std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
        // Accepts whole decimal numbers from 0 to 86400000. "250ms" fails because conversion stops
        // at the m, and a number too large for long is clamped by strtol to a value above the
        // limit.
        auto number = [&](int& out) {
            char* end = nullptr;
            long v = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || v < 0 || v > 86400000) return false;
            out = int(v);
            return true;
        };
        int n = 0;
        if (key == "name") {
            if (value.empty() || value.size() > 255) return why = "name must have 1 to 255 characters", false;
            host.name = value, haveName = true;
        } else if (key == "link") {
            if (value.empty() || value.size() > 255) return why = "link must have 1 to 255 characters", false;
            host.link = value, haveLink = true;
        } else if (key == "panel") {
            // The position in this table is the stored number, top being 0 and back 5, so
            // reordering the names would change what a file means.
            static const char* const panels[] = {"top", "bottom", "left", "right", "front", "back", "unknown"};
            auto it = std::find(std::begin(panels), std::end(panels), value);
            if (it == std::end(panels)) return why = "panel must be back, front, top, bottom, left, right or unknown", false;
            host.panel = int(it - std::begin(panels));
        } else if (key == "phase") {
            if (!number(n)) return why = "bad number \"" + value + "\"", false;
            host.phase = std::chrono::milliseconds(n);
        } else if (key == "bottomup" || key == "short") {
            if (value != "0" && value != "1") return why = key + " must be 0 or 1", false;
            (key == "short" ? host.shortBuffer : host.bottomUp) = value == "1";
        } else if (key == "errorafter") {
            if (!number(n)) return why = "bad number \"" + value + "\"", false;
            host.errorAfter = n;
        } else {
            return why = "unknown key \"" + key + "\"", false;
        }
    }
    if (!haveName || !haveLink) return why = "a host camera needs a name and a link", false;
    return true;
}

// For callers that want only the cameras. Lines with hostcam are still checked and their faults
// reported, but their results are dropped.
bool VideoHost::parse(const std::string& text, std::vector<CameraLine>& cameras, std::string& error) {
    std::vector<HostCameraConfig> hosts;
    return parse(text, cameras, hosts, error);
}

// Adds to the vectors without clearing them, so entries already there count towards the limits;
// only error is reset. False means at least one bad line, with the good ones still delivered.
bool VideoHost::parse(const std::string& text, std::vector<CameraLine>& cameras, std::vector<HostCameraConfig>& hosts,
                      std::string& error) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    bool ok = true;
    error.clear();
    // One message a bad line, one line each.
    auto fail = [&](const std::string& why) {
        // The closing newline lets applyFile take the messages apart again with getline.
        error += "line " + std::to_string(number) + ": " + why + "\n";
        ok = false;
    };
    while (std::getline(lines, line)) {
        // Blank and comment lines count as well, so that the number matches what an editor shows.
        ++number;
        std::vector<std::string> split;
        if (!splitWords(line, split)) {
            fail("unclosed quote");
            continue;
        }
        // "none" lets a file say that it lists no camera; it doesn't cancel other lines.
        if (split.empty() || split[0] == "none") continue;
        if (split[0] == "hostcam") {
            HostCameraConfig host;
            std::string why;
            if (!parseHost(split, host, why)) fail(why);
            else if (hosts.size() >= kMaxCameras) fail("more than " + std::to_string(kMaxCameras) + " host cameras");
            else hosts.push_back(std::move(host));
            continue;
        }
        if (split[0] != "camera") {
            fail("expected \"camera\", \"hostcam\" or \"none\", found \"" + split[0] + "\"");
            continue;
        }
        // A camera line is split anew at blanks and cut at the first '#' without regard to quotes,
        // so its values can hold neither.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        words >> word;
        CameraLine camera;
        bool good = true;
        while (words >> word) {
            auto eq = word.find('=');
            if (eq == std::string::npos) {
                fail("expected key=value, found \"" + word + "\"");
                good = false;
                break;
            }
            std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            if (key == "serial" || key == "seed") {
                char* end = nullptr;
                unsigned long v = std::strtoul(value.c_str(), &end, 10);
                // Checked against 32 bits before the cast, which would turn 4294967296 into 0.
                if (value.empty() || *end || v > 0xFFFFFFFFul) {
                    fail("bad number \"" + value + "\"");
                    good = false;
                    break;
                }
                if (key == "serial") camera.serial = uint32_t(v);
                else camera.options.sceneSeed = uint32_t(v);
            } else if (key == "firmware") {
                if (value.empty() || value.size() > 16) {
                    fail("firmware version must have 1 to 16 characters");
                    good = false;
                    break;
                }
                camera.firmware = value;
            } else if (key == "state") {
                camera.state = value;
            } else if (key == "trace") {
                camera.options.trace = value;
            } else if (key == "platform") {
                if (value != "0" && value != "1") {
                    fail("platform must be 0 or 1");
                    good = false;
                    break;
                }
                camera.platformCamera = value == "1";
            } else if (key == "timing") {
                if (value == "stepped") camera.options.timing = Timing::Stepped;
                else if (value == "free") camera.options.timing = Timing::FreeRunning;
                else {
                    fail("timing must be free or stepped");
                    good = false;
                    break;
                }
            } else if (key == "order") {
                // The line's order replaces the default one instead of adding to it.
                camera.options.order.clear();
                std::istringstream parts(value);
                std::string part;
                // "Z,,LR" has an empty part, which is refused as unknown, while a comma at the
                // very end yields no further part. An empty value passes this loop and fails the
                // count below.
                while (std::getline(parts, part, ',')) {
                    SourceKind kind;
                    if (!parseKind(part, kind)) {
                        fail("unknown source \"" + part + "\" (Z, LR, Third or X)");
                        good = false;
                        break;
                    }
                    camera.options.order.push_back(kind);
                }
                // The break above left only the loop over the parts; this one leaves the loop over
                // the words.
                if (!good) break;
                // A camera needs each of its three sources once; X, the unclassified one, is extra.
                auto count = [&](SourceKind k) { return std::count(camera.options.order.begin(), camera.options.order.end(), k); };
                if (count(SourceKind::Depth) != 1 || count(SourceKind::LeftRight) != 1 ||
                    count(SourceKind::Third) != 1 || count(SourceKind::Unclassified) > 1) {
                    fail("order must name Z, LR and Third once each (and X at most once)");
                    good = false;
                    break;
                }
            } else {
                fail("unknown key \"" + key + "\"");
                good = false;
                break;
            }
        }
        // Only good lines reach this test, so a bad one takes no place from a later camera.
        if (good && cameras.size() >= kMaxCameras) {
            fail("more than " + std::to_string(kMaxCameras) + " cameras");
            good = false;
        }
        if (good) cameras.push_back(std::move(camera));
    }
    return ok;
}

}  // namespace simcam
