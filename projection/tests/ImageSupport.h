// A real SDK session for the image tests, in a private world of folders, and images made through
// it with their planes filled by the tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "StereoSupport.h"
#include "kzt/KZTSession.h"

namespace projtest {

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kztproj-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms(0700));
        std::filesystem::create_directories(dir_ / "home");
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "home").c_str(), 1);
        ::setenv("HX_PROGRAMDATA", (dir_ / "machine").c_str(), 1);
        ASSERT_EQ(KZTSession_Create(&session_), KZT_STATUS_NO_ERROR);
    }
    void TearDown() override {
        if (session_) session_->Release();
        session_ = nullptr;
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }

    // A new image whose first plane `fill` writes (row pointer, row index).
    KZTImage* Make(int32_t width, int32_t height, KZTImage::PixelFormat format,
                   const std::function<void(uint8_t*, int32_t)>& fill) {
        KZTImage::ImageInfo info{width, height, format, 0};
        KZTImage* image = session_->CreateImage(&info, nullptr);
        EXPECT_NE(image, nullptr);
        if (!image) return nullptr;
        KZTImage::ImageData data{};
        EXPECT_GE(image->AcquireAccess(KZTImage::ACCESS_WRITE, format, 0, &data), 0);
        for (int32_t row = 0; row < height; ++row) fill(data.planes[0] + int64_t(row) * data.pitches[0], row);
        image->ReleaseAccess(&data);
        return image;
    }
    // Reads the first plane of `format` row by row.
    static void Read(KZTImage* image, KZTImage::PixelFormat format,
                     const std::function<void(const uint8_t*, int32_t)>& row) {
        KZTImage::ImageData data{};
        ASSERT_GE(image->AcquireAccess(KZTImage::ACCESS_READ, format, 0, &data), 0);
        const KZTImage::ImageInfo info = image->QueryInfo();
        for (int32_t y = 0; y < info.height; ++y) row(data.planes[0] + int64_t(y) * data.pitches[0], y);
        image->ReleaseAccess(&data);
    }

    std::filesystem::path dir_;
    KZTSession* session_ = nullptr;
};

// A slanted wall with holes, in millimetres.
inline uint16_t WallDepth(int32_t x, int32_t y) {
    return (y * 7 + x * 3) % 97 == 0 ? 0 : static_cast<uint16_t>(800 + 2 * x + 3 * y);
}

}  // namespace projtest
