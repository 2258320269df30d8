/*
 * Keeps an image as a shape plus a reference-counted pixel buffer, and does the sharing, copying,
 * cropping, converting, splitting and rectifying on top of that. Methods that return a new image
 * allocate a target and hand it to their "Into" counterpart, which checks the target before
 * writing. Header fields are copied or replaced under the image's mutex, while pixel loops run
 * unlocked. Rectification goes through one process-wide engine, so those calls queue on a separate
 * mutex.
 */
#include "rectify/HXImage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/HXError.h"
#include "hxapi/HXConvert.h"
#include "rectify/HXRectifier.h"

namespace {

// Serialises every use of the process-wide rectifier, which has no lock of its own.
std::mutex& rectifierMutex() {
  // A function-local static is constructed on first use and thread-safely, so the mutex exists
  // whichever caller comes first.
  static std::mutex m;
  return m;
}

// The 16-bit split routines take sample pointers while buffers are held as bytes; the address must
// be aligned for unsigned short.
unsigned short* samples16(unsigned char* p) { return reinterpret_cast<unsigned short*>(p); }

}  // namespace

HXImage::HXImage() = default;

HXImage::~HXImage() = default;

HXImage HXImage::fromForeignBuffer(const HXImageShape& shape, void* pixels, int tag) {
  HXImage image;
  image.shape = shape;
  // The deleter does nothing, so dropping the last share leaves the owner's memory alone. Copies
  // and crops inherit that deleter with the share.
  image.buffer = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(pixels), null_deleter());
  image.bufferTag = tag;
  // Set even when pixels is null; getData then still answers null because it tests the buffer as
  // well.
  image.hasData = true;
  return image;
}

HXImage HXImage::allocate(const HXImageShape& shape, int tag) {
  HXImage image;
  image.shape = shape;
  image.bufferTag = tag;
  // With any other tag the buffer stays empty and hasData false, so getData returns null and
  // copies into the placeholder do nothing.
  if (tag == 0) {
    const int size = shape.getSizeInBytes();
    // A negative size would turn into a huge std::size_t. The exception derives from
    // std::bad_alloc, so callers need only one handler.
    if (size < 0) throw std::bad_array_new_length();
    // At least one byte is requested, so a shape of size 0 still yields a non-null data pointer.
    // The array deleter must match new[].
    image.buffer = std::shared_ptr<unsigned char>(new unsigned char[static_cast<std::size_t>(std::max(size, 1))],
                                                  std::default_delete<unsigned char[]>());
    image.hasData = true;
  }
  return image;
}

HXImage::HXImage(const HXImage& other) {
  // The fields are assigned in the body rather than in an initialiser list because the lock on
  // other has to be held first. The new image gets its own mutex.
  std::lock_guard<std::mutex> lock(other.mutex);
  shape = other.shape;
  buffer = other.buffer;
  dataOffset = other.dataOffset;
  bufferTag = other.bufferTag;
  hasData = other.hasData;
}

HXImage& HXImage::assign(const HXImage& other) {
  // Without this test a self-assignment would lock the same non-recursive mutex twice.
  if (this == &other) return *this;
  // Takes both mutexes with deadlock avoidance, so a = b on one thread and b = a on another cannot
  // block each other.
  std::scoped_lock lock(mutex, other.mutex);
  shape = other.shape;
  buffer = other.buffer;
  dataOffset = other.dataOffset;
  bufferTag = other.bufferTag;
  hasData = other.hasData;
  return *this;
}

HXImage& HXImage::operator=(HXImage&& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex, other.mutex);
  shape = other.shape;
  buffer = std::move(other.buffer);
  dataOffset = other.dataOffset;
  bufferTag = other.bufferTag;
  hasData = other.hasData;
  // The source returns to the state of a default-constructed image, so its shape no longer
  // describes pixels it has given up.
  other.shape = HXImageShape();
  other.buffer.reset();
  other.dataOffset = 0;
  other.bufferTag = -1;
  other.hasData = false;
  return *this;
}

int HXImage::tag() const {
  std::lock_guard<std::mutex> lock(mutex);
  return bufferTag;
}

bool HXImage::isStrided() const { return shape.isStrided(); }

unsigned char* HXImage::getData() {
  std::lock_guard<std::mutex> lock(mutex);
  // The lock covers only the reading of the fields. The pointer does not keep the buffer alive:
  // some image must go on holding it while it is used. dataOffset is what makes a crop start at
  // its own first pixel.
  return hasData && buffer ? buffer.get() + dataOffset : nullptr;
}

const unsigned char* HXImage::getConstData() const {
  std::lock_guard<std::mutex> lock(mutex);
  return hasData && buffer ? buffer.get() + dataOffset : nullptr;
}

unsigned char* HXImage::getRowPointer(int y) {
  unsigned char* p = getData();
  // The product is formed in ptrdiff_t because it can exceed int: a stride of 40000 times row
  // 60000 is 2400000000. y itself is not range-checked.
  return p == nullptr ? nullptr : p + static_cast<std::ptrdiff_t>(shape.getStrideInBytes()) * y;
}

unsigned char* HXImage::getPixelPointer(int x, int y) {
  unsigned char* row = getRowPointer(y);
  // The row is already added, so only the column's offset is asked for, with y = 0.
  return row == nullptr ? nullptr : row + shape.getPixelOffset(vec2<int>(x, 0));
}

void HXImage::copyInto(HXImage& target, bool forceCopy) const {
  // Sharing replaces target's whole header, including its shape and its previous buffer. Differing
  // tags force a row copy, so target keeps its own memory.
  if (!forceCopy && !isStrided() && tag() == target.tag()) {
    target = HXImage(*this);
    return;
  }
  const unsigned char* src = getConstData();
  unsigned char* dst = target.getData();
  if (src == nullptr || dst == nullptr || src == dst) return;
  const std::ptrdiff_t srcStride = shape.getStrideInBytes();
  const std::ptrdiff_t dstStride = target.shape.getStrideInBytes();
  // Callers give a target of this height and at most this stride; never read past either image.
  const int rows = std::min(target.shape.getHeight(), shape.getHeight());
  // The shorter stride bounds each row: from a source stride of 1024 into a packed target of 640,
  // 640 bytes are copied and the other 384 skipped. Each pointer then advances by its own stride.
  const std::ptrdiff_t rowBytes = std::min(dstStride, srcStride);
  if (rowBytes <= 0) return;
  for (int r = 0; r < rows; ++r) {
    std::memcpy(dst, src, static_cast<std::size_t>(rowBytes));
    dst += dstStride;
    src += srcStride;
  }
}

HXImage HXImage::flattened(bool forceCopy) const {
  if (!forceCopy && !isStrided()) return HXImage(*this);
  // The copy is forced because copyInto could otherwise share the buffer again when forceCopy was
  // asked for an unpadded image.
  HXImage copy = allocate(shape.flattenShape(), 0);
  copyInto(copy, true);
  return copy;
}

HXImage HXImage::getConverted(HXPixelFormat format) const {
  // If the format already matches and this image has tag 0 and no padding, convertInto makes the
  // result share this buffer and the fresh allocation is released.
  HXImage converted = allocate(shape.convertedShape(format), 0);
  convertInto(format, converted);
  return converted;
}

void HXImage::convertInto(HXPixelFormat format, HXImage& target) const {
  const HXPixelFormat from = shape.getPixelFormat();
  if (format == from) {
    copyInto(target, false);
    return;
  }
  if ((from == HX_NATIVE_L_LUMINANCE8 && format == HX_LUMINANCE8) ||
      (from == HX_NATIVE_L_LUMINANCE16 && format == HX_LUMINANCE16)) {
    // Same pixels; only the label changes.
    const HXImageShape relabelled = shape.convertedShape(format);
    // When this shares the buffer, target also takes over the native format label, so the new
    // shape has to be set afterwards.
    copyInto(target, false);
    std::lock_guard<std::mutex> lock(target.mutex);
    target.shape = relabelled;
    return;
  }
  using Conversion = void (*)(const void*, int, int, unsigned char*);
  Conversion convert = nullptr;
  if (from == HX_NATIVE_YUY2 && format == HX_RGB8) convert = HXConvertYUY2ToRGB8;
  if (from == HX_NATIVE_YUY2 && format == HX_BGRA8) convert = HXConvertYUY2ToBGRA8;
  if (from == HX_NATIVE_RAW10 && format == HX_RGB8) convert = HXConvertRaw10ToRGB8;
  if (from == HX_NATIVE_RAW10 && format == HX_BGRA8) convert = HXConvertRaw10ToBGRA8;
  if (convert == nullptr) return;
  // The conversions write width x height packed pixels: only into a target that holds them.
  const HXImageShape& t = target.shape;
  if (t.getPixelFormat() != format || t.getWidth() != shape.getWidth() || t.getHeight() != shape.getHeight() ||
      t.isStrided()) {
    return;
  }
  convert(getConstData(), shape.getWidth(), shape.getHeight(), target.getData());
}

HXImage HXImage::cropToShape(const HXImageShape& targetShape) const {
  // The crop's top-left corner is the difference of the principal points: 640 here and 320 in the
  // target give x = 320. A 640-wide crop then ends at 960, inside a 1280-wide image.
  const vec2<float> d = shape.getPrincipalPoint() - targetShape.getPrincipalPoint();
  const vec2<int> size = targetShape.getDimensions();
  // A view beyond the buffer would let later reads and writes leave it.
  if (!(d.x > -1.0f && d.x < 65536.0f && d.y > -1.0f && d.y < 65536.0f)) {
    throw HXError(HX_INVALID_ARG,
                  "cropToShape: a %d x %d crop at offset (%g, %g) starts outside the %d x %d image", size.x,
                  size.y, static_cast<double>(d.x), static_cast<double>(d.y), shape.getWidth(),
                  shape.getHeight());
  }
  // Truncates toward zero, so 320.5 becomes 320 and -0.5 becomes 0. The range test above comes
  // first because converting NaN or an out-of-range float to int is undefined; its negated form
  // also rejects NaN.
  const vec2<int> offset(static_cast<int>(d.x), static_cast<int>(d.y));
  if (size.x < 0 || size.y < 0 || offset.x + size.x > shape.getWidth() || offset.y + size.y > shape.getHeight()) {
    throw HXError(HX_INVALID_ARG,
                  "cropToShape: a %d x %d crop at offset (%d, %d) reaches outside the %d x %d image", size.x,
                  size.y, offset.x, offset.y, shape.getWidth(), shape.getHeight());
  }
  HXImage view;
  view.shape = shape.getSubRectShape(offset, size);
  const int pixelOffset = shape.getPixelOffset(offset);
  std::lock_guard<std::mutex> lock(mutex);
  view.buffer = buffer;
  // Offsets add up, so a crop of a crop still counts from the start of the shared buffer: 1000
  // bytes plus 200 gives 1200.
  view.dataOffset = dataOffset + pixelOffset;
  view.bufferTag = bufferTag;
  view.hasData = hasData;
  return view;
}

std::pair<HXImage, HXImage> HXImage::split(HXPixelFormat format) const {
  const std::pair<HXImageShape, HXImageShape> shapes = shape.splitShape(format);
  // HXImage declares no move constructor, so the pair copies these temporaries; that shares their
  // buffers and copies no pixels.
  std::pair<HXImage, HXImage> images(allocate(shapes.first, 0), allocate(shapes.second, 0));
  splitInto(format, images);
  return images;
}

void HXImage::splitInto(HXPixelFormat format, std::pair<HXImage, HXImage>& images) const {
  HXImage& first = images.first;
  HXImage& second = images.second;
  const HXPixelFormat from = shape.getPixelFormat();
  if (format == from) {
    copyInto(first, false);
    copyInto(second, false);
    return;
  }
  // The 12-bit and 16-bit interleaved formats split to 16 or 8 bits, the 8-bit one only to 8. The
  // branches below rely on this and do not test every combination again.
  const bool known = (from == HX_NATIVE_RL_LUMINANCE12 || from == HX_NATIVE_RL_LUMINANCE16) ?
                         (format == HX_LUMINANCE16 || format == HX_LUMINANCE8) :
                         (from == HX_NATIVE_RL_LUMINANCE8 && format == HX_LUMINANCE8);
  if (!known) return;
  const int w = shape.getWidth(), h = shape.getHeight();
  // Each destination receives width x height packed samples: only into images that hold them.
  const auto holds = [&](const HXImage& im) {
    const HXImageShape& s = im.shape;
    return s.getPixelFormat() == format && s.getWidth() == w && s.getHeight() == h && !s.isStrided();
  };
  if (!holds(first) || !holds(second)) return;
  const int stride = shape.getStrideInBytes();
  // Number of low bits to drop for 8-bit output: 12 used bits give a shift of 4, so 4095 becomes
  // 255. Only the branches narrowing to 8 bits use it.
  const int shift = shape.getUsedChannelBits() - 8;
  const bool strided = isStrided();
  const void* src = getConstData();
  unsigned char* d0 = first.getData();
  unsigned char* d1 = second.getData();
  if (from == HX_NATIVE_RL_LUMINANCE12 && format == HX_LUMINANCE16) {
    if (strided) {
      HXConvertRLLuminance12ToLuminance16(src, w, h, stride, samples16(d0), samples16(d1));
    } else {
      HXConvertRLLuminance12ToLuminance16(src, w, h, samples16(d0), samples16(d1));
    }
  } else if (from == HX_NATIVE_RL_LUMINANCE16 && format == HX_LUMINANCE16) {
    if (strided) {
      HXConvertRLLuminance16ToLuminance16(src, w, h, stride, samples16(d0), samples16(d1));
    } else {
      HXConvertRLLuminance16ToLuminance16(src, w, h, samples16(d0), samples16(d1));
    }
  } else if (from == HX_NATIVE_RL_LUMINANCE8) {
    if (strided) {
      HXConvertRLLuminance8ToLuminance8(src, w, h, stride, d0, d1);
    } else {
      HXConvertRLLuminance8ToLuminance8(src, w, h, d0, d1);
    }
  } else if (from == HX_NATIVE_RL_LUMINANCE12) {
    if (strided) {
      HXConvertRLLuminance12ToLuminance8(src, w, h, stride, shift, d0, d1);
    } else {
      HXConvertRLLuminance12ToLuminance8(src, w, h, shift, d0, d1);
    }
  } else {
    if (strided) {
      HXConvertRLLuminance16ToLuminance8(src, w, h, stride, shift, d0, d1);
    } else {
      HXConvertRLLuminance16ToLuminance8(src, w, h, shift, d0, d1);
    }
  }
}

HXImage HXImage::rectified(const void* ignored, const HXImageShape& targetShape, const double* rotation) const {
  HXImage out = allocate(targetShape, 0);
  rectifyInto(ignored, targetShape, rotation, out);
  return out;
}

void HXImage::rectifyInto(const void* ignored, const HXImageShape& targetShape, const double* rotation,
                          HXImage& out) const {
  // The engine reads the source size from the raw intrinsics and both buffers as packed rows; refuse
  // what it would read or write outside of.
  if (shape.isRectified()) throw std::invalid_argument("!this->getShape().isRectified()");
  if (isStrided()) throw std::invalid_argument("!this->isStrided()");
  if (!targetShape.isRectified()) throw std::invalid_argument("targetShape.isRectified()");
  const HXImageShape& o = out.shape;
  // Only format, size and padding of out are compared; its calibration may differ from
  // targetShape's, which is the one used.
  if (o.getPixelFormat() != targetShape.getPixelFormat() || o.getWidth() != targetShape.getWidth() ||
      o.getHeight() != targetShape.getHeight() || out.isStrided()) {
    throw std::invalid_argument("out has the target shape's format and size, without row padding");
  }
  // Held across both configuring and rectifying; otherwise another thread could reconfigure the
  // shared engine in between.
  std::lock_guard<std::mutex> lock(rectifierMutex());
  HXRectifier& holder = HXRectifier::instance();
  holder.ensureConfigured(ignored, *this, targetShape, rotation);
  holder.rectify(getConstData(), out.getData());
}
