// FlatBuffer: a growable array of trivially copyable elements kept in one malloc block.
//
// The exact store's buffers grow by doubling to hundreds of megabytes. Growing through realloc lets the C library
// move a large block by remapping its pages instead of copying them into freshly zeroed ones, which a
// std::vector cannot do. Capacity changes only through reserve (exactly as asked) or, should a caller append past
// it, by doubling; the store reserves what it has charged before appending, so that never happens there.
//
// Large blocks ask for transparent huge pages: the sorts read and write them all over, and with 4 KiB pages
// nearly every such access would also miss the TLB.
//
// Ownership: the buffer owns its block; move-only. Thread-compatible. Allocation failure throws std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <type_traits>
#include <utility>

namespace qv {

//! A hint only: the kernel may ignore it, and nothing depends on it taking effect.
inline void advise_huge_pages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (bytes < 4 * kHugePage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data, (void)bytes;
#endif
}

template <class T>
class FlatBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  FlatBuffer() = default;
  FlatBuffer(const FlatBuffer&) = delete;
  FlatBuffer& operator=(const FlatBuffer&) = delete;
  FlatBuffer(FlatBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  FlatBuffer& operator=(FlatBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~FlatBuffer() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  //! Makes room for `count` elements in all; never shrinks.
  void reserve(size_t count) {
    if (count <= capacity_) return;
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* grown;
    if (size_ < capacity_ / 2) {
      // Mostly unused (an arena whose values share their bytes): realloc may copy the whole old block, touching
      // fresh pages for bytes nobody wrote, so only what is used is copied.
      grown = std::malloc(count * sizeof(T));
      if (grown == nullptr) throw std::bad_alloc();
      if (size_ != 0) std::memcpy(grown, data_, size_ * sizeof(T));
      std::free(data_);
    } else {
      grown = std::realloc(data_, count * sizeof(T));
      if (grown == nullptr) throw std::bad_alloc();
    }
    data_ = static_cast<T*>(grown);
    capacity_ = count;
    advise_huge_pages(data_, count * sizeof(T));
  }

  void push_back(const T& value) {
    if (size_ == capacity_) reserve(capacity_ == 0 ? 1 : 2 * capacity_);
    data_[size_++] = value;
  }

  void append(const T* values, size_t count) {
    if (count > capacity_ - size_) reserve(size_ + std::max(count, capacity_));
    if (count != 0) std::memcpy(data_ + size_, values, count * sizeof(T));
    size_ += count;
  }

  //! Frees the block; the buffer is then empty with no capacity.
  void release() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace qv
