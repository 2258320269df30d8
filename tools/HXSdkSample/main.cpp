// An SDK application as a new user writes one: a session finds the camera through the service,
// streams synchronised depth and colour samples, maps depth pixels to colour pixels and to 3D
// points with the projection module, and prints its rates once a second.
//
//   HXSdkSample [--depth WxH] [--colour WxH] [--seconds N] [--check-simulated] [--help]
//
// Depth defaults to the camera's largest profile within 640x480, colour to 1920x1080, both at 30 fps
// where the camera offers it, the run to 5 seconds. --check-simulated compares the mapping with the
// simulated camera's scene and factory calibration. Exit status 0, 1 when an SDK call failed (its
// status is printed) or no sample was read, 2 when the check failed, 3 for bad options (sizes the
// camera does not offer and runs shorter than one frame interval included; --help prints the usage
// and exits 0). The run and its rates are timed from the first sample read: frames the device held
// before it would count into a window that did not hold them.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "SimulatedCheck.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTProjection.h"
#include "kzt/KZTScheduler.h"
#include "kzt/KZTSession.h"
#include "simcam/VideoModes.h"

namespace {

using Clock = std::chrono::steady_clock;
using Device = KZTCapture::Device;

constexpr int kSdkFailed = 1, kCheckFailed = 2, kBadOptions = 3;
constexpr int32_t kColourSlot = 0, kDepthSlot = 1;  // log2 of the stream bits
constexpr KZTCapture::StreamType kBoth = KZTCapture::STREAM_TYPE_COLOR | KZTCapture::STREAM_TYPE_DEPTH;
constexpr uint32_t kSyncGroupId = 0x24740F7D;
constexpr uint32_t kDepthUnitId = 0x24740F78;
constexpr int32_t kGridColumns = 16, kGridRows = 12;
constexpr int64_t kUnixTo1601 = 116444736000000000;  // 100 ns units

struct Size {
    int32_t width = 0, height = 0;
};

struct Options {
    std::optional<Size> depth;  // none: the largest within 640x480
    Size colour{1920, 1080};
    double seconds = 5;
    bool checkSimulated = false;
};

bool ParseSize(const std::string& text, Size* size) {
    char tail = 0;
    return std::sscanf(text.c_str(), "%dx%d%c", &size->width, &size->height, &tail) == 2 && size->width > 0 &&
           size->height > 0 && size->width <= 32767 && size->height <= 32767;
}

// A run length as written, in decimal: digits with an optional fraction, nothing else.
bool ParseSeconds(const std::string& text, double* seconds) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, *seconds, std::chars_format::fixed);
    return !text.empty() && error == std::errc() && stop == end && *seconds > 0 && *seconds <= 3600;
}

// What was not understood, or nothing; `help` is set for --help.
std::optional<std::string> Parse(int argc, char** argv, Options* o, bool* help) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return std::nullopt;
        }
        if (arg == "--check-simulated") {
            o->checkSimulated = true;
            continue;
        }
        if (arg != "--depth" && arg != "--colour" && arg != "--color" && arg != "--seconds")
            return "unknown option " + arg;
        if (i + 1 >= argc) return arg + " needs a value";
        const std::string value = argv[++i];
        bool good = false;
        if (arg == "--depth") {
            Size size;
            good = ParseSize(value, &size);
            if (good) o->depth = size;
        } else if (arg == "--seconds") {
            good = ParseSeconds(value, &o->seconds);
        } else {
            good = ParseSize(value, &o->colour);
        }
        if (!good) return "bad value for " + arg + ": " + value;
    }
    return std::nullopt;
}

// The one hold the application has on an SDK object, given up when the holder goes.
template <class T>
class Held {
  public:
    Held() = default;
    explicit Held(T* object) : m_object(object) {}
    ~Held() { Reset(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void Reset(T* object = nullptr) {
        if (m_object) m_object->Release();
        m_object = object;
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

  private:
    T* m_object = nullptr;
};

// The images a read handed over, each with one hold of the application.
class HeldSample {
  public:
    HeldSample() { std::memset(&sample, 0, sizeof sample); }
    ~HeldSample() {
        for (KZTImage*& image : sample.images)
            if (image) image->Release();
    }
    HeldSample(const HeldSample&) = delete;
    HeldSample& operator=(const HeldSample&) = delete;
    KZTCapture::Sample sample;
};

// The failures of reaching the camera service that reach the application as they are, with the
// SDK's own statuses named by the SDK.
const char* StatusText(kztStatus status) {
    switch (static_cast<uint32_t>(status)) {
    case 0x80080005u: return "server execution failed: the camera service's program could not be started";
    case 0x80040154u: return "class not registered: no camera service is registered";
    case 0x800706BAu: return "the RPC server is unavailable: the camera service is not reachable";
    default: return KZTStatusName(status);
    }
}

int Failed(const char* call, kztStatus status) {
    std::fprintf(stderr, "HXSdkSample: %s failed: %" PRId32 " (0x%08" PRIX32 ") %s\n", call, status,
                 static_cast<uint32_t>(status), StatusText(status));
    return kSdkFailed;
}

std::string Narrow(const char16_t* text, size_t most) {
    std::string out;
    for (size_t i = 0; i < most && text[i]; ++i) out += text[i] < 0x80 ? char(text[i]) : '?';
    return out;
}

const char* FormatName(int32_t format) {
    switch (static_cast<KZTImage::PixelFormat>(format)) {
    case KZTImage::PIXEL_FORMAT_YUY2: return "YUY2";
    case KZTImage::PIXEL_FORMAT_RGB32: return "RGB32";
    case KZTImage::PIXEL_FORMAT_RGB24: return "RGB24";
    case KZTImage::PIXEL_FORMAT_DEPTH: return "DEPTH";
    case KZTImage::PIXEL_FORMAT_DEPTH_NATIVE: return "DEPTH_NATIVE";
    default: return "other";
    }
}

std::string Describe(const Device::StreamProfile& p) {
    char text[96];
    std::snprintf(text, sizeof text, "%dx%d %s @%g", p.width, p.height, FormatName(p.format), p.frameRateMax);
    return text;
}

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int64_t Now1601() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kUnixTo1601;
}

std::optional<uint32_t> Metadata32(KZTImage* image, uint32_t id) {
    auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
    uint32_t value = 0;
    if (!metadata || metadata->QueryBufferSize(id) != sizeof value ||
        metadata->QueryBuffer(id, reinterpret_cast<uint8_t*>(&value), sizeof value) < 0)
        return std::nullopt;
    return value;
}

// Step 1: the camera module's capture object, and the cameras it finds.
int OpenCapture(KZTSession* session, Held<KZTCapture>* capture) {
    KZTSession::ImplDesc templat{};
    templat.group = 4;
    templat.subgroup = 2;
    KZTSession::ImplDesc desc{};
    if (const kztStatus status = session->QueryImpl(&templat, 0, &desc); status < 0) {
        std::fprintf(stderr, "HXSdkSample: the session lists no camera module (is the service installed?)\n");
        return Failed("QueryImpl", status);
    }
    void* made = nullptr;
    if (const kztStatus status = session->CreateImpl(&desc, 0, KZTCapture::CUID, &made); status < 0 || !made) {
        std::fprintf(stderr, "HXSdkSample: the camera module reaches no camera service (is it running?)\n");
        return Failed("CreateImpl", status < 0 ? status : KZT_STATUS_HANDLE_INVALID);
    }
    capture->Reset(static_cast<KZTCapture*>(made));
    const int32_t count = (*capture)->QueryDeviceCount();
    std::printf("cameras: %d\n", count);
    if (count <= 0) {
        std::fprintf(stderr, "HXSdkSample: no camera\n");
        return kSdkFailed;
    }
    for (int32_t i = 0; i < count; ++i) {
        KZTCapture::DeviceInfo info{};
        if (const kztStatus status = (*capture)->QueryDeviceInfo(i, &info); status < 0)
            return Failed("QueryDeviceInfo", status);
        std::printf("  %d: %s  serial %s  firmware %d.%d.%d.%d\n", i, Narrow(info.name, 224).c_str(),
                    Narrow(info.serial, 32).c_str(), info.firmware[0], info.firmware[1], info.firmware[2],
                    info.firmware[3]);
    }
    return 0;
}

// Step 2: the set of depth and colour of the sizes the options name. The camera's own YUY2 colour
// images carry its frame numbers.
int ChooseProfiles(Device* device, const Options& options, Device::StreamProfileSet* chosen) {
    const int32_t count = device->QueryStreamProfileSetCount(kBoth);
    std::vector<Device::StreamProfileSet> sets;
    for (int32_t i = 0; i < count; ++i) {
        Device::StreamProfileSet set{};
        if (const kztStatus status = device->QueryStreamProfileSet(kBoth, i, &set); status < 0)
            return Failed("QueryStreamProfileSet", status);
        sets.push_back(set);
    }
    std::printf("profile sets of depth and colour: %d\n", count);
    Size depth{};
    if (options.depth) {
        depth = *options.depth;
    } else {
        for (const Device::StreamProfileSet& set : sets) {
            const Device::StreamProfile& d = set.profiles[kDepthSlot];
            if (d.width <= 640 && d.height <= 480 && int64_t(d.width) * d.height > int64_t(depth.width) * depth.height)
                depth = {d.width, d.height};
        }
    }
    // Colour in the camera's own YUY2 first, then depth at colour's frame rate, then 30 fps, then the
    // listed order.
    const auto rank = [](const Device::StreamProfileSet& set) {
        const Device::StreamProfile& c = set.profiles[kColourSlot];
        return (c.format == int32_t(KZTImage::PIXEL_FORMAT_YUY2) ? 4 : 0) +
               (set.profiles[kDepthSlot].frameRateMax == c.frameRateMax ? 2 : 0) + (c.frameRateMax == 30 ? 1 : 0);
    };
    const Device::StreamProfileSet* best = nullptr;
    for (const Device::StreamProfileSet& set : sets) {
        const Device::StreamProfile& d = set.profiles[kDepthSlot];
        const Device::StreamProfile& c = set.profiles[kColourSlot];
        if (d.width == depth.width && d.height == depth.height && c.width == options.colour.width &&
            c.height == options.colour.height && (!best || rank(set) > rank(*best)))
            best = &set;
    }
    if (!best) {
        std::fprintf(stderr, "HXSdkSample: no profile set with depth %dx%d and colour %dx%d; the camera offers:\n",
                     options.depth ? options.depth->width : depth.width,
                     options.depth ? options.depth->height : depth.height, options.colour.width,
                     options.colour.height);
        for (const Device::StreamProfileSet& set : sets)
            std::fprintf(stderr, "  depth %s  colour %s\n", Describe(set.profiles[kDepthSlot]).c_str(),
                         Describe(set.profiles[kColourSlot]).c_str());
        return kBadOptions;
    }
    // A run shorter than one frame interval of the slower stream cannot read a sample.
    const float slowest = std::min(best->profiles[kDepthSlot].frameRateMax, best->profiles[kColourSlot].frameRateMax);
    if (slowest > 0 && options.seconds < 1.0 / slowest) {
        std::fprintf(stderr, "HXSdkSample: --seconds %g is shorter than one frame interval (%.1f ms at %g fps)\n",
                     options.seconds, 1000.0 / slowest, slowest);
        return kBadOptions;
    }
    *chosen = *best;
    std::printf("depth %s, colour %s\n", Describe(best->profiles[kDepthSlot]).c_str(),
                Describe(best->profiles[kColourSlot]).c_str());
    return 0;
}

// One stream's figures over the run and over the current second.
struct StreamStats {
    explicit StreamStats(const char* n) : name(n) {}
    const char* name;
    int64_t frames = 0, framesSecond = 0;
    std::optional<uint32_t> first, firstSecond, last;
    bool rising = true;
    double latency = 0, latencySecond = 0;  // ms sums over the frames with a calendar time stamp
    int64_t latencies = 0, latenciesSecond = 0;

    void Add(KZTImage* image, std::optional<uint32_t> number) {
        ++frames;
        ++framesSecond;
        if (number) {
            if (last && *number <= *last) rising = false;
            if (!first) first = number;
            if (!firstSecond) firstSecond = number;
            last = number;
        }
        const double ms = double(Now1601() - image->QueryTimeStamp()) / 1e4;
        if (ms >= 0 && ms < 60000) {
            latency += ms;
            latencySecond += ms;
            ++latencies;
            ++latenciesSecond;
        }
    }
    void Print(double seconds, bool total) {
        const int64_t n = total ? frames : framesSecond;
        const auto from = total ? first : firstSecond;
        char numbers[48] = "";
        if (from && last) std::snprintf(numbers, sizeof numbers, " #%u..#%u", *from, *last);
        const int64_t l = total ? latencies : latenciesSecond;
        char ms[32] = "-";
        if (l) std::snprintf(ms, sizeof ms, "%.1f ms", (total ? latency : latencySecond) / double(l));
        std::printf("%s%-6s %4" PRId64 " frames%s  %5.1f fps  latency %s%s\n", total ? "total " : "", name, n,
                    numbers, seconds > 0 ? double(n) / seconds : 0.0, ms,
                    total && !rising ? "  NUMBERS NOT RISING" : "");
        framesSecond = 0;
        firstSecond.reset();
        latencySecond = 0;
        latenciesSecond = 0;
    }
};

// The camera's frame number in a YUY2 colour image, read in its own format.
std::optional<uint32_t> ColourFrameNumber(KZTImage* colour) {
    const KZTImage::ImageInfo info = colour->QueryInfo();
    if (info.format != KZTImage::PIXEL_FORMAT_YUY2 || info.width * 2 < 64 || info.height < 1) return std::nullopt;
    KZTImage::ImageData data{};
    if (colour->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_YUY2, 0, &data) < 0) return std::nullopt;
    const uint8_t* row = data.planes[0] + int64_t(data.pitches[0]) * (info.height - 1);
    const uint32_t number = simcam::embeddedFrameNumber(row + info.width * 2 - 64);
    colour->ReleaseAccess(&data);
    return number;
}

// Reads the colour image as RGB24, as an application that shows it would.
kztStatus ReadColour(KZTImage* colour, uint64_t* checksum) {
    KZTImage::ImageData data{};
    const kztStatus status = colour->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_RGB24, 0, &data);
    if (status < 0) return status;
    const KZTImage::ImageInfo info = colour->QueryInfo();
    for (int32_t y = 0; y < info.height; y += 16) *checksum += data.planes[0][int64_t(data.pitches[0]) * y];
    colour->ReleaseAccess(&data);
    return status;
}

// Step 4 on one depth frame: vertices, UV map and the grid's colour pixels, timed; the check when
// asked for.
class Mapping {
  public:
    Mapping(KZTProjection* projection, KZTSession* session, Size colour, sample::SimulatedCheck* check)
        : m_projection(projection), m_colour(colour), m_check(check),
          m_yUp((session->QueryCoordinateSystem() & KZTSession::COORDINATE_SYSTEM_REAR) ==
                KZTSession::COORDINATE_SYSTEM_REAR_DEFAULT) {}

    int Run(KZTImage* depth) {
        const KZTImage::ImageInfo info = depth->QueryInfo();
        const size_t pixels = size_t(info.width) * size_t(info.height);
        m_vertices.resize(pixels);
        m_uvmap.resize(pixels);
        // A copy of the plane in the camera's own 16-bit format: the projection reads the image
        // itself and may attach its maps to it.
        if (info.format != KZTImage::PIXEL_FORMAT_DEPTH && info.format != KZTImage::PIXEL_FORMAT_DEPTH_NATIVE) {
            std::fprintf(stderr, "HXSdkSample: the depth image is in format 0x%x, no 16-bit depth\n", info.format);
            return kSdkFailed;
        }
        KZTImage::ImageData data{};
        if (const kztStatus status = depth->AcquireAccess(KZTImage::ACCESS_READ, info.format, 0, &data); status < 0)
            return Failed("AcquireAccess of the depth image", status);
        m_depth.resize(pixels);
        for (int32_t y = 0; y < info.height; ++y)
            std::memcpy(&m_depth[size_t(y) * size_t(info.width)], data.planes[0] + int64_t(data.pitches[0]) * y,
                        size_t(info.width) * 2);
        depth->ReleaseAccess(&data);
        // Native depth counts in the unit its metadata names; the other in millimetres.
        float unit = 1.0f;
        auto* metadata = static_cast<KZTMetadata*>(depth->QueryInstance(KZTMetadata::CUID));
        if (info.format == KZTImage::PIXEL_FORMAT_DEPTH_NATIVE && metadata &&
            metadata->QueryBufferSize(kDepthUnitId) == sizeof unit) {
            float read = 0;
            if (metadata->QueryBuffer(kDepthUnitId, reinterpret_cast<uint8_t*>(&read), sizeof read) >= 0 && read > 0)
                unit = read;
        }
        const sample::DepthView view{reinterpret_cast<const uint8_t*>(m_depth.data()), info.width * 2, info.width,
                                     info.height, unit};
        m_grid = sample::MappingGrid(info.width, info.height, kGridColumns, kGridRows);
        m_uvz.clear();
        for (const sample::GridPoint& p : m_grid) m_uvz.push_back({float(p.u), float(p.v), float(view.At(p.u, p.v))});
        m_mapped.assign(m_uvz.size(), {});

        auto start = Clock::now();
        kztStatus status = m_projection->QueryVertices(depth, m_vertices.data());
        const double vertices = MillisecondsSince(start);
        if (status < 0) return Failed("QueryVertices", status);
        start = Clock::now();
        status = m_projection->QueryUVMap(depth, m_uvmap.data());
        const double uvmap = MillisecondsSince(start);
        if (status < 0) return Failed("QueryUVMap", status);
        start = Clock::now();
        status = m_projection->MapDepthToColor(int32_t(m_uvz.size()), m_uvz.data(), m_mapped.data());
        const double mapped = MillisecondsSince(start);
        if (status < 0) return Failed("MapDepthToColor", status);
        std::printf("projection: QueryVertices %.2f ms  QueryUVMap %.2f ms  MapDepthToColor(%zu) %.3f ms\n",
                    vertices, uvmap, m_uvz.size(), mapped);
        for (const size_t i : {size_t(0), m_grid.size() / 2 + kGridColumns / 2, m_grid.size() - 1}) {
            const KZTPoint3DF32& p = m_vertices[size_t(m_grid[i].v) * size_t(info.width) + size_t(m_grid[i].u)];
            std::printf("  depth (%d,%d) %.0f mm -> 3D (%.1f, %.1f, %.1f) mm -> colour (%.2f, %.2f)\n", m_grid[i].u,
                        m_grid[i].v, m_uvz[i].z, p.x, p.y, p.z, m_mapped[i].x, m_mapped[i].y);
        }
        if (m_check)
            m_check->Add(view, m_grid, m_vertices.data(), m_uvmap.data(), m_mapped.data(), m_colour.width,
                         m_colour.height, m_yUp);
        return 0;
    }

  private:
    KZTProjection* m_projection;
    Size m_colour;
    sample::SimulatedCheck* m_check;
    bool m_yUp;
    std::vector<uint16_t> m_depth;
    std::vector<KZTPoint3DF32> m_vertices;
    std::vector<KZTPointF32> m_uvmap;
    std::vector<sample::GridPoint> m_grid;
    std::vector<KZTPoint3DF32> m_uvz;
    std::vector<KZTPointF32> m_mapped;
};

int Run(const Options& options) {
    std::optional<sample::SimulatedCheck> check;
    if (options.checkSimulated) {
        std::string why;
        check = sample::SimulatedCheck::Make(&why);
        if (!check) {
            std::fprintf(stderr, "HXSdkSample: --check-simulated: %s\n", why.c_str());
            return kBadOptions;
        }
    }

    // Declared in creation order: released in the reverse one.
    Held<KZTSession> session;
    {
        KZTSession* made = nullptr;
        if (const kztStatus status = KZTSession_Create(&made); status < 0 || !made)
            return Failed("KZTSession_Create", status < 0 ? status : KZT_STATUS_HANDLE_INVALID);
        session.Reset(made);
    }
    Held<KZTCapture> capture;
    if (const int failed = OpenCapture(session.get(), &capture)) return failed;

    Held<Device> device(capture->CreateDevice(0));
    if (!device) {
        std::fprintf(stderr, "HXSdkSample: CreateDevice(0) made no device\n");
        return kSdkFailed;
    }
    Device::StreamProfileSet set{};
    if (const int failed = ChooseProfiles(device.get(), options, &set)) return failed;
    if (const kztStatus status = device->SetStreamProfileSet(&set); status < 0)
        return Failed("SetStreamProfileSet", status);
    Held<KZTProjection> projection(device->CreateProjection());
    if (!projection) {
        std::fprintf(stderr, "HXSdkSample: CreateProjection made no projection (is the projection module listed?)\n");
        return kSdkFailed;
    }
    const Size colourSize{set.profiles[kColourSlot].width, set.profiles[kColourSlot].height};
    Mapping mapping(projection.get(), session.get(), colourSize, check ? &*check : nullptr);

    StreamStats colour("colour"), depth("depth");
    int64_t samples = 0, paired = 0, samplesSecond = 0, pairedSecond = 0;
    uint64_t checksum = 0;
    std::optional<Clock::time_point> start;  // the first sample read
    Clock::time_point end, second;
    bool mapNext = true;
    while (!start || Clock::now() < end) {
        HeldSample read;
        KZTSyncPoint* sync = nullptr;
        if (const kztStatus status = device->ReadStreamsAsync(0, &read.sample, &sync); status < 0)
            return Failed("ReadStreamsAsync", status);
        if (!sync) return Failed("ReadStreamsAsync", KZT_STATUS_HANDLE_INVALID);
        const kztStatus status = sync->Synchronize(-1);
        sync->Release();
        if (status < 0) return Failed("Synchronize", status);
        // The first sample opens the window; it came at some time before it and is not counted in
        // the rates.
        const bool opening = !start;
        if (opening) {
            start = second = Clock::now();
            end = *start +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
        }

        KZTImage* colourImage = read.sample.images[kColourSlot];
        KZTImage* depthImage = read.sample.images[kDepthSlot];
        ++samples;
        ++samplesSecond;
        std::optional<uint32_t> number;
        if (colourImage) {
            number = ColourFrameNumber(colourImage);
            if (const kztStatus s = ReadColour(colourImage, &checksum); s < 0)
                return Failed("AcquireAccess of the colour image as RGB24", s);
            if (!opening) colour.Add(colourImage, number);
        }
        if (colourImage && depthImage) {
            const auto a = Metadata32(colourImage, kSyncGroupId), b = Metadata32(depthImage, kSyncGroupId);
            if (a && b && *a == *b) {
                ++paired;
                ++pairedSecond;
            } else {
                number.reset();  // a depth image of another grab
            }
        }
        if (depthImage) {
            if (!opening) depth.Add(depthImage, number);
            if (mapNext) {
                mapNext = false;
                if (const int failed = mapping.Run(depthImage)) return failed;
            }
        }

        if (Clock::now() - second >= std::chrono::seconds(1)) {
            const double seconds = std::chrono::duration<double>(Clock::now() - second).count();
            depth.Print(seconds, false);
            colour.Print(seconds, false);
            std::printf("paired %5.1f %% of %" PRId64 " samples\n",
                        samplesSecond ? 100.0 * double(pairedSecond) / double(samplesSecond) : 0.0, samplesSecond);
            samplesSecond = pairedSecond = 0;
            second = Clock::now();
            mapNext = true;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - *start).count();
    depth.Print(seconds, true);
    colour.Print(seconds, true);
    std::printf("total paired %5.1f %% of %" PRId64 " samples\n",
                samples ? 100.0 * double(paired) / double(samples) : 0.0, samples);
    if (check) {
        std::printf("%s\n", check->Summary().c_str());
        if (!check->Passed()) return kCheckFailed;
    }
    if (samples == 0) {
        std::fprintf(stderr, "HXSdkSample: no sample was read in %g s\n", options.seconds);
        return kSdkFailed;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line by line, so that the report and the error messages keep their order in one log.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    bool help = false;
    const std::optional<std::string> fault = Parse(argc, argv, &options, &help);
    if (fault || help) {
        static constexpr char kUsage[] =
            "usage: HXSdkSample [--depth WxH] [--colour WxH] [--seconds N] [--check-simulated] [--help]\n"
            "  N in decimal seconds, above 0 and at most 3600; sizes as the camera lists them, such as 628x468\n";
        if (help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "HXSdkSample: %s\n%s", fault->c_str(), kUsage);
        return kBadOptions;
    }
    return Run(options);
}
