// A buffer with an inaccessible page on each side: a kernel that reads or writes one byte past
// either end faults at once. Head placement starts the bytes right after the leading guard page
// (so negative steps that run off the head fault), tail placement ends them right at the
// trailing guard page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zpk::test {

class GuardedBuffer {
 public:
  enum class Place { Head, Tail };

  explicit GuardedBuffer(std::size_t bytes, Place place = Place::Tail);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return data_; }
  std::size_t size() const { return bytes_; }
  uint8_t* begin() const { return data_; }
  uint8_t* end() const { return data_ + bytes_; }

  static std::size_t pageSize();

 private:
  void* mapping_ = nullptr;
  std::size_t mappingBytes_ = 0;
  uint8_t* data_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace zpk::test
