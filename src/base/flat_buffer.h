// FlatBuffer: a growable array of trivially copyable elements kept in one block.
//
// The exact store's buffers, and the leakage sides' and value sets' that hold as much, grow by doubling to
// hundreds of megabytes. Large blocks are mapped from the kernel directly and grown with mremap, which moves their
// pages instead of copying them into freshly zeroed ones: fresh pages are the dearest part of filling a large
// buffer. (The C library's realloc would remap too, but not once the huge-page advice below has split the
// mapping, and then it copies.) Small blocks live on the heap. Capacity changes only through reserve (exactly as
// asked) or, should a caller append past it, by doubling; the store reserves what it has charged before
// appending, so that never happens there.
//
// Large blocks ask for transparent huge pages where the kernel grants them without compacting memory first: the
// sorts read and write them all over, and with 4 KiB pages nearly every such access would also miss the TLB.
//
// Ownership: the buffer owns its block; move-only. Thread-compatible. Allocation failure throws std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "base/mapped_block.h"

namespace qv {

//! Blocks of at least this many bytes are mapped rather than taken from the heap.
inline constexpr size_t kMappedBlockMinimum = size_t{1} << 20;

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
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}
  FlatBuffer& operator=(FlatBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    }
    return *this;
  }
  ~FlatBuffer() { release(); }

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
    if (count > (SIZE_MAX - kMappingGranule) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = count * sizeof(T);
    if (bytes <= mapped_bytes_) {
      // Within a mapping kept by shrink_capacity: its pages are there already.
      capacity_ = count;
      return;
    }
    if (bytes >= kMappedBlockMinimum) {
      const size_t rounded = (bytes + kMappingGranule - 1) / kMappingGranule * kMappingGranule;
      void* grown = map_block(mapped_bytes_ != 0 ? data_ : nullptr, mapped_bytes_, rounded, size_ * sizeof(T));
      if (grown == nullptr) throw std::bad_alloc();
      if (mapped_bytes_ == 0) {
        if (size_ != 0) std::memcpy(grown, data_, size_ * sizeof(T));
        std::free(data_);
      }
      data_ = static_cast<T*>(grown);
      mapped_bytes_ = rounded;
    } else {
      void* grown;
      if (size_ < capacity_ / 2) {
        // Mostly unused (an arena whose values share their bytes): realloc may copy the whole old block, so only
        // what is used is copied.
        grown = std::malloc(bytes);
        if (grown == nullptr) throw std::bad_alloc();
        if (size_ != 0) std::memcpy(grown, data_, size_ * sizeof(T));
        std::free(data_);
      } else {
        grown = std::realloc(data_, bytes);
        if (grown == nullptr) throw std::bad_alloc();
      }
      data_ = static_cast<T*>(grown);
    }
    capacity_ = count;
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

  //! Appends `count` elements for the caller to write through the pointer returned; the capacity must hold them.
  T* extend_within_capacity(size_t count) {
    T* at = data_ + size_;
    size_ += count;
    return at;
  }

  //! Lets the memory past the first `count` elements go while the buffer keeps its size and capacity: a mapped
  //! block hands those whole pages back to the kernel (they read as zeros when next touched), a heap block keeps
  //! them. For a caller that has moved those elements elsewhere and releases the block only later.
  void discard_from(size_t count) noexcept {
    const size_t keep = count * sizeof(T);
    if (mapped_bytes_ > keep) discard_whole_pages(reinterpret_cast<uint8_t*>(data_) + keep, mapped_bytes_ - keep);
  }

  //! Empties the buffer; its block and capacity stay.
  void clear() noexcept { size_ = 0; }

  //! Lowers the capacity to `count` elements (at least the size), keeping the block. A mapped block hands the
  //! whole pages past them back to the kernel and keeps the others as they are, so a refill up to `count`
  //! touches no fresh page; reserve grows the capacity again within the mapping without remapping it.
  void shrink_capacity(size_t count) noexcept {
    if (count >= capacity_ || count < size_) return;
    capacity_ = count;
    discard_from(count);
  }

  //! Frees the block; the buffer is then empty with no capacity.
  void release() noexcept {
    if (mapped_bytes_ != 0) {
      unmap_block(data_, mapped_bytes_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = mapped_bytes_ = 0;
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_bytes_ = 0;  //!< the mapping's length; 0 while the block is on the heap
};

}  // namespace qv
