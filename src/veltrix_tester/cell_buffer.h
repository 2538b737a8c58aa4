// A growable array of plain cells (numbers, codes) for the columns of big tables.
//
// Small buffers live on the heap. Buffers of 256 KiB or more are pages mapped from the system
// for that buffer alone: growing one moves its pages instead of copying them, a page is only
// backed by memory once it is written, and freeing the buffer gives its pages back at once,
// whichever thread allocated them. A buffer can also be a window on cells that belong to a
// bigger buffer, so that threads can fill stretches of one array in place: a column read in
// pieces then becomes one array without being copied into fresh memory, which is dear (on some
// machines the first touch of a page costs more than reading it many times).
//
// A buffer is used by one thread at a time; distinct buffers are independent.
#ifndef VELTRIX_TESTER_CELL_BUFFER_H_
#define VELTRIX_TESTER_CELL_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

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
  // Gives back the whole pages beyond the size, without moving the contents.
  void trim() noexcept;
  // Frees everything; the buffer is then empty.
  void release() noexcept;

  // A buffer over `capacity` bytes at `data` that belong to someone else (who keeps them alive
  // while the buffer uses them): it fills them in place, never frees them, and moves to storage
  // of its own should it need more room.
  static ByteBuffer window(char* data, std::size_t capacity) {
    ByteBuffer buffer;
    buffer.data_ = data;
    buffer.capacity_ = capacity;
    buffer.borrowed_ = true;
    return buffer;
  }

 private:
  void grow(std::size_t bytes);
  // Moves the contents into storage of `capacity` bytes (>= size_).
  void relocate(std::size_t capacity);
  // Copies the contents into `storage` of `capacity` bytes, frees the old storage and keeps
  // the new one.
  void move_to(char* storage, std::size_t capacity, bool mapped) noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
  bool borrowed_ = false;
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
  void trim() noexcept { bytes_.trim(); }
  void release() noexcept { bytes_.release(); }

  // A buffer filling `capacity` cells at `data` in place (see ByteBuffer::window).
  static CellBuffer window(T* data, std::size_t capacity) {
    CellBuffer buffer;
    buffer.bytes_ = ByteBuffer::window(reinterpret_cast<char*>(data), capacity * sizeof(T));
    return buffer;
  }

  // The cells of `other`, of another type of the same size, taken as they are (their bytes
  // reinterpreted); `other` is left empty.
  template <typename U>
  static CellBuffer adopt(CellBuffer<U>&& other) {
    static_assert(sizeof(U) == sizeof(T));
    CellBuffer buffer;
    buffer.bytes_ = std::move(other.bytes_);
    return buffer;
  }

 private:
  template <typename U>
  friend class CellBuffer;

  ByteBuffer bytes_;
};

}  // namespace veltrix_tester::scorecard

#endif  // VELTRIX_TESTER_CELL_BUFFER_H_
