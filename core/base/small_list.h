// A list of 32-bit numbers that holds up to two in place and more on the heap: 16 bytes, with
// no allocation for the short lists that most of a large plan is made of (one slice per small
// file). The interface is the part of std::vector that its users need.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace tavlo {

class SmallList {
 public:
  SmallList() = default;
  SmallList(std::initializer_list<uint32_t> values) { assign(values.begin(), values.size()); }
  SmallList(const std::vector<uint32_t>& values) { assign(values.data(), values.size()); }  // implicit, as a copy
  SmallList(const SmallList& o) { assign(o.data(), o.size()); }
  SmallList(SmallList&& o) noexcept { take(o); }
  SmallList& operator=(const SmallList& o) {
    if (this != &o) {
      release();
      assign(o.data(), o.size());
    }
    return *this;
  }
  SmallList& operator=(SmallList&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~SmallList() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint32_t* data() const { return on_heap() ? heap_ : local_; }
  uint32_t* data() { return on_heap() ? heap_ : local_; }
  const uint32_t* begin() const { return data(); }
  const uint32_t* end() const { return data() + size_; }
  uint32_t* begin() { return data(); }
  uint32_t* end() { return data() + size_; }
  uint32_t operator[](size_t i) const { return data()[i]; }
  uint32_t& operator[](size_t i) { return data()[i]; }
  uint32_t back() const { return data()[size_ - 1]; }
  void pop_back() { --size_; }
  void push_back(uint32_t v) {
    if (size_ == capacity()) grow(std::max<size_t>(2 * capacity(), LOCAL));
    data()[size_++] = v;
  }
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (n > capacity()) grow(n);
  }
  std::vector<uint32_t> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const SmallList& a, const SmallList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SmallList& a, const std::vector<uint32_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr uint32_t LOCAL = 2;
  bool on_heap() const { return capacity_ > LOCAL; }
  size_t capacity() const { return capacity_; }
  void release() {
    if (on_heap()) delete[] heap_;
    size_ = 0;
    capacity_ = LOCAL;
  }
  // Requires an empty list in place (after release or as made).
  void assign(const uint32_t* values, size_t n) {
    if (n > LOCAL) grow(n);
    if (n > 0) std::memcpy(data(), values, n * sizeof(uint32_t));
    size_ = static_cast<uint32_t>(n);
  }
  void take(SmallList& o) {
    size_ = o.size_;
    capacity_ = o.capacity_;
    if (o.on_heap()) {
      heap_ = o.heap_;
    } else {
      std::memcpy(local_, o.local_, sizeof(local_));
    }
    o.size_ = 0;
    o.capacity_ = LOCAL;
  }
  void grow(size_t want) {
    auto* bigger = new uint32_t[want];
    if (size_ > 0) std::memcpy(bigger, data(), size_ * sizeof(uint32_t));
    if (on_heap()) delete[] heap_;
    heap_ = bigger;
    capacity_ = static_cast<uint32_t>(want);
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = LOCAL;
  union {
    uint32_t local_[LOCAL] = {0, 0};
    uint32_t* heap_;
  };
};

}  // namespace tavlo
