// One flag per slice of a file: 16 bytes, and no allocation up to 64 slices (256 MiB at the
// usual 4 MiB slice), so that a record per file stays small in an install of millions of
// files. The interface is the part of std::vector<bool> that its users need; flags are set
// with set(), not through a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace tavlo {

class SliceFlags {
 public:
  SliceFlags() = default;
  SliceFlags(size_t n, bool value) { assign(n, value); }
  SliceFlags(std::initializer_list<bool> values) {
    for (bool v : values) push_back(v);
  }
  SliceFlags(const std::vector<bool>& values) {  // implicit, as a copy
    for (bool v : values) push_back(v);
  }
  SliceFlags(const SliceFlags& o) { copy_from(o); }
  SliceFlags(SliceFlags&& o) noexcept { take(o); }
  SliceFlags& operator=(const SliceFlags& o) {
    if (this != &o) {
      release();
      copy_from(o);
    }
    return *this;
  }
  SliceFlags& operator=(SliceFlags&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~SliceFlags() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool operator[](size_t i) const { return (word(i / 64) >> (i % 64)) & 1u; }
  void set(size_t i, bool value) {
    uint64_t& w = words()[i / 64];
    const uint64_t bit = uint64_t{1} << (i % 64);
    w = value ? (w | bit) : (w & ~bit);
  }
  void assign(size_t n, bool value) {
    release();
    reserve(n);
    size_ = static_cast<uint32_t>(n);
    const uint64_t fill = value ? ~uint64_t{0} : 0;
    for (size_t w = 0; w < word_count(n); ++w) words()[w] = fill;
  }
  void push_back(bool value) {
    if (size_ == capacity()) reserve(2 * capacity());
    ++size_;
    set(size_ - 1, value);
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = bool;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = bool;
    const_iterator() = default;
    const_iterator(const SliceFlags* flags, size_t i) : flags_(flags), i_(i) {}
    bool operator*() const { return (*flags_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const SliceFlags* flags_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  friend bool operator==(const SliceFlags& a, const SliceFlags& b) {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  friend bool operator==(const SliceFlags& a, const std::vector<bool>& b) {
    if (a.size_ != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

 private:
  static size_t word_count(size_t n) { return (n + 63) / 64; }
  bool local() const { return heap_words_ == 0; }
  size_t capacity() const { return local() ? 64 : size_t{heap_words_} * 64; }
  uint64_t* words() { return local() ? &local_ : heap_; }
  uint64_t word(size_t w) const { return local() ? local_ : heap_[w]; }
  void release() {
    if (!local()) delete[] heap_;
    size_ = 0;
    heap_words_ = 0;
    local_ = 0;
  }
  // Room for n flags, keeping those held.
  void reserve(size_t n) {
    if (n <= capacity()) return;
    const size_t room = word_count(n);
    auto* bigger = new uint64_t[room]();
    for (size_t w = 0; w < word_count(size_); ++w) bigger[w] = word(w);
    if (!local()) delete[] heap_;
    heap_ = bigger;
    heap_words_ = static_cast<uint32_t>(room);
  }
  // Requires an empty set in place.
  void copy_from(const SliceFlags& o) {
    reserve(o.size_);
    size_ = o.size_;
    for (size_t w = 0; w < word_count(size_); ++w) words()[w] = o.word(w);
  }
  // Requires an empty set in place.
  void take(SliceFlags& o) {
    size_ = o.size_;
    heap_words_ = o.heap_words_;
    if (o.local()) {
      local_ = o.local_;
    } else {
      heap_ = o.heap_;
    }
    o.size_ = 0;
    o.heap_words_ = 0;
    o.local_ = 0;
  }

  uint32_t size_ = 0;
  uint32_t heap_words_ = 0;  // 0: the flags are held in local_
  union {
    uint64_t local_ = 0;
    uint64_t* heap_;
  };
};

}  // namespace tavlo
