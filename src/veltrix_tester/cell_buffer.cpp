/*
 * Storage for ByteBuffer. Buffers under 256 KiB of capacity get 16-byte-aligned heap blocks, and
 * larger ones get private anonymous mappings rounded up to whole pages. relocate chooses the
 * storage kind for a new capacity: it either remaps an existing mapping or copies through move_to,
 * which frees the old storage with release. release frees only storage the buffer owns and resets
 * every field, so a window over borrowed cells is never unmapped or deleted; it can only be left
 * for storage of its own.
 */
#include "veltrix_tester/cell_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace veltrix_tester::scorecard {
namespace {

// Buffers of this size or more are mapped pages of their own.
constexpr std::size_t kMappedBytes = std::size_t{256} << 10;
// This matches the static_assert in CellBuffer that every cell type has an alignment of at most
// 16.
constexpr std::size_t kHeapAlignment = 16;

std::size_t page_size() {
  // The page size is queried once; the static local is initialised thread-safely on first use.
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_to_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  // With 4096-byte pages, 5000 bytes round up to (5000 + 4095) / 4096 * 4096 = 8192, and 0 stays
  // 0.
  return (bytes + page - 1) / page * page;
}

// Pages are only backed once written, and room reserved for a whole file's column may be far
// more than is ever written (an estimate that counts blank lines), so no commit charge is taken
// for them up front.
char* map_pages(std::size_t bytes) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(pages);
}

char* heap_bytes(std::size_t bytes) {
  return static_cast<char*>(::operator new(bytes, std::align_val_t(kHeapAlignment)));
}

void free_heap_bytes(char* bytes) { ::operator delete(bytes, std::align_val_t(kHeapAlignment)); }

}  // namespace

ByteBuffer::ByteBuffer(const ByteBuffer& other) {
  // An empty source gives a buffer with no storage. A copied window gets storage of its own and
  // does not share the borrowed cells.
  if (other.size_ == 0) return;
  relocate(other.size_);
  std::memcpy(data_, other.data_, other.size_);
  size_ = other.size_;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) {
    // The copy is built first, so an allocation failure leaves *this unchanged.
    ByteBuffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      borrowed_(std::exchange(other.borrowed_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    // The old storage is freed before the fields of `other` are taken over, so nothing leaks.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    borrowed_ = std::exchange(other.borrowed_, false);
  }
  return *this;
}

void ByteBuffer::reserve(std::size_t bytes) {
  if (bytes > capacity_) relocate(bytes);
}

// The capacity at least doubles: a capacity of 100 that must hold 150 becomes max(150, 200) = 200.
void ByteBuffer::grow(std::size_t bytes) { relocate(std::max(bytes, capacity_ * 2)); }

void ByteBuffer::trim() noexcept {
  // Only mapped buffers shed pages. After a trim, mapped_ stays set even if the capacity falls
  // below 256 KiB.
  if (!mapped_) return;
  const std::size_t used = round_to_pages(size_);
  if (used == 0) {
    release();
  } else if (used < capacity_) {
    ::munmap(data_ + used, capacity_ - used);
    capacity_ = used;
  }
}

void ByteBuffer::shrink_to_fit() {
  if (borrowed_) return;
  // A mapped buffer counts as fitted once its size fills the last page: 5000 bytes in 8192 with
  // 4096-byte pages are left alone. If a mapped buffer shrinks below 256 KiB, it is copied to the
  // heap.
  if (size_ == 0) {
    release();
  } else if (mapped_ ? round_to_pages(size_) < capacity_ : size_ < capacity_) {
    relocate(size_);
  }
}

void ByteBuffer::relocate(std::size_t capacity) {
  // mremap takes the old length capacity_, which is always page-rounded for a mapped buffer.
  if (capacity >= kMappedBytes && mapped_) {
    // Move the pages; none is copied.
    const std::size_t bytes = round_to_pages(capacity);
    void* moved = ::mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(moved);
    capacity_ = bytes;
  } else if (capacity >= kMappedBytes) {
    const std::size_t bytes = round_to_pages(capacity);
    move_to(map_pages(bytes), bytes, true);
  } else {
    // Any capacity below the threshold goes to the heap, including when a mapping is shrunk, so
    // those bytes are copied.
    move_to(heap_bytes(capacity), capacity, false);
  }
}

void ByteBuffer::move_to(char* storage, std::size_t capacity, bool mapped) noexcept {
  // The contents are copied before release, because release frees data_ and zeroes size_.
  if (size_ > 0) std::memcpy(storage, data_, size_);
  const std::size_t kept = size_;
  release();
  data_ = storage;
  size_ = kept;
  capacity_ = capacity;
  mapped_ = mapped;
}

void ByteBuffer::release() noexcept {
  // Borrowed cells are not freed. Every field is still reset, so the buffer no longer counts as a
  // window.
  if (data_ != nullptr && !borrowed_) {
    if (mapped_) {
      ::munmap(data_, capacity_);
    } else {
      free_heap_bytes(data_);
    }
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = false;
  borrowed_ = false;
}

}  // namespace veltrix_tester::scorecard
