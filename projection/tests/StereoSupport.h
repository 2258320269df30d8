// Shared pieces of the projection object tests: a log recorder installed as the module's logger
// (wide texts kept as UTF-8), version-2 blobs built field by field at the blob's offsets, the
// simulated camera's factory rig, and a holder that releases an SDK object.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "HX7Projection.h"
#include "service/common/LogUtil.h"
#include "simcam/FactoryImage.h"

namespace projtest {

struct LogLine {
    int32_t level;
    std::string text;
    std::string source;
    int32_t line;
    std::string function;
    bool wide;
};

class LogRecorder final : public tqsdk::KZTBaseImpl {
public:
    LogRecorder() { tqsdk::LogUtil::Module().ReplaceLoggerForTesting(this); }
    ~LogRecorder() override { tqsdk::LogUtil::Module().ReplaceLoggerForTesting(nullptr); }
    int32_t SetName(const WCHAR*) override { return 0; }
    int32_t Configure(int32_t, const WCHAR*, int32_t) override { return 0; }
    bool IsConfigured() override { return true; }
    int32_t SetLevel(int32_t level) override { return m_level = level, 0; }
    bool IsLevelEnabled(int32_t level) override { return level >= m_level; }
    int32_t GetLevel() override { return m_level; }
    void Log(int32_t level, const char* message, const char* file, int32_t line, const char* function) override {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({level, message, file, line, function, false});
    }
    void LogWide(int32_t level, const WCHAR* message, const char* file, int32_t line, const char* function) override {
        std::string text;
        for (const WCHAR* c = message; *c; ++c) text.push_back(char(*c));
        std::lock_guard lock(m_mutex);
        m_lines.push_back({level, text, file, line, function, true});
    }
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}

    std::vector<LogLine> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }
    // The one line with this text, or a failure.
    LogLine Only(const std::string& text) {
        LogLine found{};
        int count = 0;
        for (const LogLine& l : Lines())
            if (l.text == text) found = l, ++count;
        EXPECT_EQ(count, 1) << text;
        return found;
    }

private:
    std::mutex m_mutex;
    std::vector<LogLine> m_lines;
    int32_t m_level = tqsdk::LOG_VERBOSE;
};

// A version-2 blob with setters at the offsets of its layout.
struct Blob {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(2424, 0);
    template <class T>
    void Put(size_t offset, const T& value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }
    template <class T>
    T Get(size_t offset) const {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    static constexpr size_t kPlatform = 1864, kThird = 2144;
};

// The rig the tests map with: the simulated camera's factory values (depth = the rectified left
// imager's first mode, 640 x 480, colour = the raw colour imager at 1920 x 1080, R and T to it).
struct Rig {
    float depth[4];  // rfx, rfy, rpx, rpy
    int32_t depthWidth = 640, depthHeight = 480;
    float colour[9];  // fx, fy, px, py, k1, k2, p1, p2, k3
    float rect[4];    // rectified colour rfx, rfy, rpx, rpy
    int32_t colourWidth = 1920, colourHeight = 1080;
    float r[9], t[3];
};

inline Rig FactoryRig() {
    const simcam::CalibrationValues v = simcam::factoryCalibration();
    Rig rig{};
    const auto& mode = v.modesLR[0][0];
    rig.depth[0] = mode.rfx, rig.depth[1] = mode.rfy, rig.depth[2] = mode.rpx, rig.depth[3] = mode.rpy;
    rig.depthWidth = int32_t(mode.rw), rig.depthHeight = int32_t(mode.rh);
    const auto& c = v.intrinsicsThird[0];
    const float colour[9] = {c.fx, c.fy, c.px, c.py, c.k[0], c.k[1], c.k[2], c.k[3], c.k[4]};
    std::memcpy(rig.colour, colour, sizeof colour);
    const auto& rc = v.modesThird[0][0][0];
    rig.rect[0] = rc.rfx, rig.rect[1] = rc.rfy, rig.rect[2] = rc.rpx, rig.rect[3] = rc.rpy;
    rig.colourWidth = int32_t(c.w), rig.colourHeight = int32_t(c.h);
    std::memcpy(rig.r, v.Rthird[0], sizeof rig.r);
    std::memcpy(rig.t, v.T[0], sizeof rig.t);
    return rig;
}

// A version-2 blob of the rig with its colour in `block` (the third camera's or the platform's).
inline Blob MakeBlob(const Rig& rig, bool rectified, bool mirrored = false, size_t block = Blob::kThird) {
    Blob b;
    b.Put<uint32_t>(0, 2);
    b.Put<uint32_t>(4, 1664);
    b.Put<uint32_t>(8, 2);  // calibration record version
    const bool platform = block == Blob::kPlatform;
    for (int i = 0; i < 9; ++i) b.Put<float>((platform ? 1496 : 1424) + 4 * i, rig.r[i]);
    for (int i = 0; i < 3; ++i) b.Put<float>((platform ? 1600 : 1576) + 4 * i, rig.t[i]);
    for (int i = 0; i < 4; ++i) b.Put<float>(1672 + 4 * i, rig.depth[i]);
    b.Put<uint32_t>(1672 + 16, uint32_t(rig.depthWidth));
    b.Put<uint32_t>(1672 + 20, uint32_t(rig.depthHeight));
    b.Put<uint32_t>(1852, uint32_t(rig.depthWidth));
    b.Put<uint32_t>(1856, uint32_t(rig.depthHeight));
    b.Put<uint8_t>(1860, 1);
    b.Put<uint8_t>(1861, mirrored ? 1 : 0);
    if (rectified) {
        for (int i = 0; i < 4; ++i) b.Put<float>(block + 4 * i, rig.rect[i]);
        b.Put<uint32_t>(block + 16, uint32_t(rig.colourWidth));
        b.Put<uint32_t>(block + 20, uint32_t(rig.colourHeight));
        for (int i = 0; i < 3; ++i) b.Put<double>(block + 72 + 8 * i, rig.t[i]);
    } else {
        for (int i = 0; i < 9; ++i) b.Put<float>(block + 24 + 4 * i, rig.colour[i]);
        b.Put<uint32_t>(block + 60, uint32_t(rig.colourWidth));
        b.Put<uint32_t>(block + 64, uint32_t(rig.colourHeight));
        for (int i = 0; i < 3; ++i) b.Put<double>(block + 96 + 8 * i, rig.t[i]);
        for (int i = 0; i < 9; ++i) b.Put<double>(block + 120 + 8 * i, rig.r[i]);
    }
    b.Put<uint8_t>(block + 264, rectified ? 1 : 0);
    b.Put<uint32_t>(block + 268, uint32_t(rig.colourWidth));
    b.Put<uint32_t>(block + 272, uint32_t(rig.colourHeight));
    return b;
}

// An SDK object's one hold.
template <class T>
struct Held {
    T* p = nullptr;
    Held() = default;
    explicit Held(T* object) : p(object) {}
    ~Held() {
        if (p) p->Release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return p; }
    T* get() const { return p; }
};

inline kztStatus Load(kzt::projection::HX7Projection& projection, const std::vector<uint8_t>& bytes,
                      int64_t size = -1) {
    KZTSerializableService::ProfileInfo info{};
    info.dataSize = uint32_t(size < 0 ? int64_t(bytes.size()) : size);
    return projection.SetProfile(&info, const_cast<uint8_t*>(bytes.data()));
}

// Points without a place in a picture (a coordinate that is not finite, or behind the camera), each
// beside a good point in one call of the three mappings into a picture: the bad one gets the
// invalid marker (-1, -1) and the call the warning 105; the good one keeps the place it has alone.
// `depthPixel` and `cameraPoint` are a good depth pixel with its depth and a good camera point.
inline void ExpectTheMarkerForPointsWithoutAPlace(KZTProjection& p, KZTPoint3DF32 depthPixel,
                                                  KZTPoint3DF32 cameraPoint) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const KZTPoint3DF32 bad[] = {{nan, 0, 1000}, {0, nan, 1000},  {0, 0, nan},     {inf, 0, 1000}, {0, -inf, 1000},
                                 {0, 0, inf},    {0, 0, -inf},    {0, 0, -1000},   {50, -40, -1}};
    using Op = kztStatus (KZTProjection::*)(int32_t, const KZTPoint3DF32*, KZTPointF32*);
    const struct {
        const char* name;
        Op op;
        KZTPoint3DF32 good;
    } ops[] = {{"ProjectCameraToDepth", &KZTProjection::ProjectCameraToDepth, cameraPoint},
               {"ProjectCameraToColor", &KZTProjection::ProjectCameraToColor, cameraPoint},
               {"MapDepthToColor", &KZTProjection::MapDepthToColor, depthPixel}};
    for (const auto& o : ops) {
        KZTPointF32 alone{};
        (p.*o.op)(1, &o.good, &alone);
        for (const KZTPoint3DF32& b : bad) {
            SCOPED_TRACE(std::string(o.name) + " of (" + std::to_string(b.x) + ", " + std::to_string(b.y) + ", " +
                         std::to_string(b.z) + ")");
            const KZTPoint3DF32 in[2] = {o.good, b};
            KZTPointF32 out[2] = {{7, 7}, {7, 7}};
            EXPECT_EQ((p.*o.op)(2, in, out), 105);
            EXPECT_EQ(out[1].x, -1.0f);
            EXPECT_EQ(out[1].y, -1.0f);
            EXPECT_EQ(out[0].x, alone.x);
            EXPECT_EQ(out[0].y, alone.y);
        }
    }
}

}  // namespace projtest
