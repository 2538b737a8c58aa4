// A growable array of plain cells (numbers, codes) for the columns of big tables.
//
// Small buffers live on the heap. Buffers of 256 KiB or more are pages mapped from the system
// for that buffer alone: growing one moves its pages to a bigger place instead of copying them,
// freeing one gives its pages back at once (whichever thread allocated them), and several
// buffers can be joined end to end by moving their pages, so that a column read in pieces on
// several threads becomes one array without being copied into fresh memory. Fresh memory is
// dear: on some machines the first touch of a page costs more than reading it many times.
//
// A buffer is used by one thread at a time; distinct buffers are independent.
#ifndef VELTRIX_TESTER_CELL_BUFFER_H_
#define VELTRIX_TESTER_CELL_BUFFER_H_

#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace veltrix_tester::scorecard {

// The untyped storage behind CellBuffer: `size` bytes in use of `capacity`.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { release(); }
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Makes room for `bytes` in all, keeping the contents. std::bad_alloc when there is no
  // memory.
  void reserve(std::size_t bytes);
  // Sets the size; bytes beyond the old size are uninitialised. Grows the capacity to at least
  // twice the old one when it must grow.
  void resize(std::size_t bytes) {
    if (bytes > capacity_) grow(bytes);
    size_ = bytes;
  }
  // Gives back the room beyond the size.
  void shrink_to_fit();
  // Frees everything; the buffer is then empty.
  void release() noexcept;

  // The parts' contents end to end in one buffer; the parts are left empty. Mapped parts lend
  // their pages, so only the few bytes between a part's end and its last page's end are moved.
  static ByteBuffer join(std::span<ByteBuffer* const> parts);

 private:
  void grow(std::size_t bytes);
  // Moves the contents into storage of `capacity` bytes (>= size_).
  void relocate(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

template <typename T>
class CellBuffer {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 16);

 public:
  using value_type = T;

  CellBuffer() = default;

  std::size_t size() const { return bytes_.size() / sizeof(T); }
  bool empty() const { return bytes_.size() == 0; }
  std::size_t capacity() const { return bytes_.capacity() / sizeof(T); }
  T* data() { return reinterpret_cast<T*>(bytes_.data()); }
  const T* data() const { return reinterpret_cast<const T*>(bytes_.data()); }
  T& operator[](std::size_t index) { return data()[index]; }
  const T& operator[](std::size_t index) const { return data()[index]; }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }

  void reserve(std::size_t count) { bytes_.reserve(count * sizeof(T)); }
  // New cells are uninitialised.
  void resize(std::size_t count) { bytes_.resize(count * sizeof(T)); }
  void push_back(T value) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    std::memcpy(bytes_.data() + at, &value, sizeof(T));
  }
  // Appends `count` copies of `value`.
  void append(std::size_t count, T value) {
    const std::size_t at = size();
    resize(at + count);
    std::fill(data() + at, data() + at + count, value);
  }
  // Appends the cells of [first, last).
  void append(const T* first, const T* last) {
    const std::size_t at = size();
    resize(at + static_cast<std::size_t>(last - first));
    std::copy(first, last, data() + at);
  }
  void shrink_to_fit() { bytes_.shrink_to_fit(); }
  void release() noexcept { bytes_.release(); }

  // The cells of `other`, of another type of the same size, taken as they are (their bytes
  // reinterpreted); `other` is left empty.
  template <typename U>
  static CellBuffer adopt(CellBuffer<U>&& other) {
    static_assert(sizeof(U) == sizeof(T));
    CellBuffer buffer;
    buffer.bytes_ = std::move(other.bytes_);
    return buffer;
  }

  // The parts' cells end to end (see ByteBuffer::join); the parts are left empty.
  static CellBuffer join(const std::vector<CellBuffer*>& parts) {
    std::vector<ByteBuffer*> bytes;
    bytes.reserve(parts.size());
    for (CellBuffer* part : parts) bytes.push_back(&part->bytes_);
    CellBuffer buffer;
    buffer.bytes_ = ByteBuffer::join(bytes);
    return buffer;
  }

 private:
  template <typename U>
  friend class CellBuffer;

  ByteBuffer bytes_;
};

}  // namespace veltrix_tester::scorecard

#endif  // VELTRIX_TESTER_CELL_BUFFER_H_
