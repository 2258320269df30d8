// The frame reader of a recording: one stream's image from its PNG, PNM or raw file, and the next
// frame of every stream.
#include "recording/HXRecordingReader.h"

#include <sys/stat.h>

#include <cstring>

#include "core/HXError.h"
#include "recording/RecordingFiles.h"

using namespace hxrecording;

namespace {

// The PNG layout and PNM kind a format is recorded in; false for formats recorded as ".raw" only.
bool pngLayout(HXPixelFormat format, PngPixels& pixels, int& bytesPerPixel) {
    switch (format) {
        case HX_LUMINANCE8: pixels = PngPixels::Gray8; bytesPerPixel = 1; return true;
        case HX_LUMINANCE16: pixels = PngPixels::Gray16; bytesPerPixel = 2; return true;
        case HX_RGB8: pixels = PngPixels::RGB8; bytesPerPixel = 3; return true;
        case HX_BGRA8: pixels = PngPixels::BGRA8; bytesPerPixel = 4; return true;
        default: return false;
    }
}

// ".pgm", ".psm" or ".ppm" with its header type, or null for formats without a PNM form.
const char* pnmForm(HXPixelFormat format, const char*& type) {
    switch (format) {
        case HX_LUMINANCE8: type = "P5"; return ".pgm";
        case HX_LUMINANCE16: type = "P9"; return ".psm";
        case HX_RGB8: type = "P6"; return ".ppm";
        default: return nullptr;
    }
}

}  // namespace

bool HXRecordingReader::readStreamImage(HXImage& image, Stream& stream, int32_t n) {
    const HXImageShape& shape = image.getShape();
    const int size = shape.getSizeInBytes();
    if (size <= 0 || stream.spare.getData() == nullptr) {
        return false;
    }
    // The frame is in the image already: the last frame played again, or a group stepping on.
    if (stream.holding && stream.heldNumber == n) {
        return true;
    }
    char name[24];
    const int length = std::snprintf(name, sizeof name, "%06d", n);
    if (length <= 0 || static_cast<size_t>(length) + 5 > sizeof name) {
        return false;
    }
    const auto withExtension = [&](const char* extension) {
        std::memcpy(name + length, extension, 5);  // four characters and the terminator
        return File(stream.folder.openRegularFile(name));
    };
    const HXPixelFormat format = shape.getPixelFormat();
    const int width = shape.getWidth();
    const int height = shape.getHeight();
    unsigned char* const spare = stream.spare.getData();
    // PNM and raw files are refused on their size before a byte is written: in place they go
    // straight into the image.
    unsigned char* const into = stream.inPlace ? image.getData() : spare;
    const auto bytes = static_cast<size_t>(size);
    bool read = false;
    bool spoilt = false;  // in place: part of a file was written over the held frame

    PngPixels pixels = PngPixels::Gray8;
    int bytesPerPixel = 0;
    // PNG and PNM rows are packed: only a shape without row gaps can take them.
    const bool packed = pngLayout(format, pixels, bytesPerPixel) &&
                        int64_t{width} * height * bytesPerPixel == int64_t{size};
    if (packed) {
        if (const File file = withExtension(".png")) {
            // Damage shows only while a PNG is decoded: always into the spare.
            read = pngReader_.readExact(file.get(), pixels, width, height, spare, bytes);
            if (read && stream.inPlace) {
                std::memcpy(into, spare, bytes);
            }
        }
        const char* type = nullptr;
        const char* extension = pnmForm(format, type);
        if (!read && extension != nullptr) {
            if (const File file = withExtension(extension)) {
                const int result = read_pm_image_exact(file.get(), type, width, height, into, bytes);
                read = result == 0;
                spoilt = stream.inPlace && result == -5;
            }
        }
    }
    if (!read) {
        // A raw file is the image's bytes and nothing else: any other length is another shape.
        if (const File file = withExtension(".raw")) {
            struct stat status {};
            if (::fstat(::fileno(file.get()), &status) == 0 && status.st_size == static_cast<off_t>(bytes)) {
                read = readBytes(file.get(), into, bytes) == bytes;
                spoilt = spoilt || (stream.inPlace && !read);
            }
        }
    }
    if (!read && spoilt) {
        // The file shrank while read, or the read failed: the held frame is read again from its
        // own file, and cleared when that fails too.
        const bool held = stream.holding;
        stream.holding = false;
        if (!held || !readStreamImage(image, stream, stream.heldNumber)) {
            std::memset(into, 0, bytes);
        }
        return false;
    }
    if (!read) {
        return false;
    }
    if (!stream.inPlace) {
        // The decoded buffer becomes the image; the one the frame set may still show waits for
        // the next frame.
        HXImage shown(image);
        image = std::move(stream.spare);
        stream.spare = std::move(shown);
    }
    stream.heldNumber = n;
    stream.holding = true;
    return true;
}

void HXRecordingReader::readNextFrame() {
    if (frameNumbers.empty()) {
        return;
    }
    const auto last = static_cast<int32_t>(frameNumbers.size()) - 1;
    // A frame group is delivered as soon as any enabled stream of it was read: a number is skipped
    // only when no enabled stream has a readable file of it. One pass over the list at most.
    for (size_t tried = 0; tried < frameNumbers.size(); ++tried) {
        if (position < 0 || position > last) {
            position = loop ? 0 : last;
        }
        const int32_t n = frameNumbers[static_cast<size_t>(position)];
        const bool atEnd = position == last;
        position = atEnd ? (loop ? 0 : last) : position + 1;

        bool readAny = false;
        const auto lrz = [&](HXImage& image, Stream& stream) {
            if (readStreamImage(image, stream, n)) {
                lrzFrameNumber = n;
                lrzRead = true;
                readAny = true;
            }
        };
        lrz(zImage, z_);
        lrz(leftImage, left_);
        lrz(rightImage, right_);
        if (readStreamImage(thirdImage, third_, n)) {
            thirdFrameNumber = n;
            thirdRead = true;
            readAny = true;
        }
        // Without looping the last number would only be read again.
        if (readAny || (atEnd && !loop)) {
            return;
        }
    }
}
