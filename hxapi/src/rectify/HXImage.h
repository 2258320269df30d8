#pragma once
// The library's in-memory image: a shape plus a pixel buffer that several images may share.
// Copies and crops share the buffer (reference counted); memory of another owner is held with
// null_deleter and must outlive every image that refers to it.
//
// Threads: each image's mutex guards its header (shape, buffer share, dataOffset, bufferTag,
// hasData) while it is read for a copy or for getData/getConstData, or replaced by an
// assignment; two-image assignments take both mutexes together. Pixels are copied and converted
// without a lock: images that share a buffer must not be written while another thread reads them.
#include <memory>
#include <mutex>
#include <utility>

#include "hxapi/HXEnums.h"
#include "hxapi/HXImageShape.h"

// Deleter of buffers the image does not own.
struct null_deleter {
  void operator()(const void*) const {}
};

class HXImage {
public:
  // Empty: default shape, no buffer, tag -1, no pixels.
  HXImage();
  // Over memory owned elsewhere; tag names the owner (the live camera uses 2 for frame memory).
  static HXImage fromForeignBuffer(const HXImageShape& shape, void* pixels, int tag);
  // Tag 0 allocates getSizeInBytes bytes (not cleared); any other tag gives a placeholder with the
  // shape and no pixels. Throws std::bad_alloc when the memory cannot be had.
  static HXImage allocate(const HXImageShape& shape, int tag);

  HXImage(const HXImage& other);
  HXImage& assign(const HXImage& other);
  HXImage& operator=(const HXImage& other) { return assign(other); }
  // Leaves other empty.
  HXImage& operator=(HXImage&& other);
  ~HXImage();

  const HXImageShape& getShape() const { return shape; }
  bool isStrided() const;

  // Null without pixels.
  unsigned char* getData();
  const unsigned char* getConstData() const;
  unsigned char* getRowPointer(int y);
  unsigned char* getPixelPointer(int x, int y);

  // Shares this buffer with target when not forced, without row padding here and both images
  // carry the same tag; otherwise copies rows into target's existing buffer.
  void copyInto(HXImage& target, bool forceCopy) const;
  // This image when not forced and without row padding, else a new copy without padding.
  HXImage flattened(bool forceCopy) const;
  HXImage getConverted(HXPixelFormat format) const;
  // Fills target, which has the converted shape and pixels. Pairs without a conversion, and
  // targets of another size or format, are left as they were.
  void convertInto(HXPixelFormat format, HXImage& target) const;
  // A view of this buffer: the sub-rectangle whose principal point lines up with targetShape's.
  // Throws std::invalid_argument when that rectangle does not lie inside this image.
  HXImage cropToShape(const HXImageShape& targetShape) const;
  std::pair<HXImage, HXImage> split(HXPixelFormat format) const;
  void splitInto(HXPixelFormat format, std::pair<HXImage, HXImage>& images) const;
  // BGRA8 raw image -> rectified BGRA8 or RGB8 through the process-wide rectifier. rotation: nine
  // doubles, row-major, from the rectified to the raw camera. The first argument is not used.
  HXImage rectified(const void* ignored, const HXImageShape& targetShape, const double* rotation) const;
  void rectifyInto(const void* ignored, const HXImageShape& targetShape, const double* rotation, HXImage& out) const;

private:
  int tag() const;

  HXImageShape shape;
  std::shared_ptr<unsigned char> buffer;
  mutable std::mutex mutex;
  int dataOffset = 0;
  int bufferTag = -1;
  bool hasData = false;
};
