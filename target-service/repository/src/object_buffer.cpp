#include "object_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "vyr/common/secret.hpp"

namespace vyr::repository::detail {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kStep = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

// Asks the kernel to put writable pages under [from, to) of a page-aligned
// allocation now, in one call, rather than through one fault per page at
// first touch. Only a hint: where it is not available the pages come as
// they are touched, as before.
void prefault(std::uint8_t* base, std::size_t from, std::size_t to) {
#ifdef MADV_POPULATE_WRITE
  const std::size_t start = from / kPage * kPage;
  const std::size_t end = round_up(to, kPage);
  if (end > start) ::madvise(base + start, end - start, MADV_POPULATE_WRITE);
#else
  (void)base;
  (void)from;
  (void)to;
#endif
}

// A mapping of its own, aligned to a step, rather than a block of the
// heap: a buffer that stands through a whole run and only grows leaves no
// hole among the heap's small blocks, and where those fall no longer
// depends on where it went.
std::uint8_t* map_aligned(std::size_t capacity) {
  const std::size_t span = capacity + kStep;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = round_up(base, kStep);
  if (start > base) ::munmap(raw, start - base);
  if (base + span > start + capacity) ::munmap(reinterpret_cast<void*>(start + capacity), base + span - start - capacity);
  return reinterpret_cast<std::uint8_t*>(start);
}

}  // namespace

ObjectBuffer::~ObjectBuffer() {
  wipe();
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

void ObjectBuffer::wipe() noexcept {
  if (data_ != nullptr) vyr::wipe(std::span<std::uint8_t>(data_, size_));
}

void ObjectBuffer::grow(std::size_t size, std::size_t keep) {
  if (size <= size_) return;
  if (size > capacity_) {
    const std::size_t capacity = round_up(size, kStep);
    std::uint8_t* bigger = map_aligned(capacity);
    if (bigger == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(bigger, capacity, MADV_HUGEPAGE);  // only a hint
#endif
    prefault(bigger, 0, size);
    if (keep > 0) std::memcpy(bigger, data_, std::min(keep, size_));
    wipe();
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = bigger;
    capacity_ = capacity;
  } else {
    prefault(data_, size_, size);
  }
  size_ = size;
}

}  // namespace vyr::repository::detail
