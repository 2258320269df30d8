/*
 * Maps whole pages with no access, then opens all but the first and last, which stay as guards.
 */
#include "GuardedBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace zpk::test {

std::size_t GuardedBuffer::pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

GuardedBuffer::GuardedBuffer(std::size_t bytes, Place place) : bytes_(bytes) {
  const std::size_t page = pageSize();
  const std::size_t dataPages = (bytes + page - 1) / page;
  mappingBytes_ = (dataPages + 2) * page;
  mapping_ = mmap(nullptr, mappingBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  uint8_t* first = static_cast<uint8_t*>(mapping_) + page;
  if (dataPages && mprotect(first, dataPages * page, PROT_READ | PROT_WRITE) != 0) {
    munmap(mapping_, mappingBytes_);
    throw std::bad_alloc();
  }
  // Tail placement moves the start up so that the end meets the guard: 84 bytes on a 4096-byte
  // page start at offset 4012. Zero bytes open no page, and data_ then points at a guard.
  data_ = place == Place::Head ? first : first + dataPages * page - bytes;
}

GuardedBuffer::~GuardedBuffer() { munmap(mapping_, mappingBytes_); }

}  // namespace zpk::test
