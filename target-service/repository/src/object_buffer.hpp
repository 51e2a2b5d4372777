#pragma once
// Memory that holds object files and chunk contents while a recovery point is
// read, kept from one object to the next.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vyr::repository::detail {

// A buffer that only grows, whose bytes may be content: the old memory is
// wiped before it is freed when the buffer grows, and everything it ever
// held is wiped when it is dropped.
//
// New memory is neither zeroed nor faulted in page by page: the pages are
// put in place by the kernel in one call as the buffer grows (where the
// kernel can), which costs a small part of a fault per page. Capacity comes
// in steps of 2 MiB, aligned to them and offered to the kernel as huge pages:
// a run of objects of slowly rising sizes does not move the buffer again and
// again, and a chunk's bytes sit under one page-table entry rather than 256,
// so reading and opening a chunk miss far less in address translation.
class ObjectBuffer {
 public:
  ObjectBuffer() = default;
  ObjectBuffer(const ObjectBuffer&) = delete;
  ObjectBuffer& operator=(const ObjectBuffer&) = delete;
  ~ObjectBuffer();

  std::uint8_t* data() { return data_; }
  // The usable bytes: [data(), data() + size()).
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> first(std::size_t n) { return {data_, n}; }

  // Makes at least `size` bytes usable (never fewer than now), keeping the
  // first `keep` of them. Throws std::bad_alloc as a vector would.
  void grow(std::size_t size, std::size_t keep = 0);

  // Wipes every byte the buffer has held; it stays usable.
  void wipe() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;      // usable, faulted in
  std::size_t capacity_ = 0;  // allocated
};

}  // namespace vyr::repository::detail
