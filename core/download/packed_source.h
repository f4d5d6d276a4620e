// Ranges of a file fetched through its packed form (delta/packed_frames.h): a RangeSource put
// in front of a content base's source for one manifest entry. A range of the entry's object
// is answered with the raw bytes its covering frames decompress to, when those frames cost
// fewer bytes than the range itself; every other request, and every request once the packed
// form has been set aside, goes to the base unchanged.
//
// The packed form never decides what is accepted: its bytes reach the same slice and file
// hash checks as raw ones. A head that does not match the manifest (hash, length, the file's
// size and hash), or that cannot be fetched, sets the packed form aside at once; a frame that
// fails to decompress or to give its length ends the body with an error (the try fails like
// a broken connection), and the caller sets the packed form aside after any failed try that
// used it, so the next try fetches raw. Memory is bounded by the head (MAX_PACKED_HEAD) and
// one frame, packed and raw, of at most MAX_FRAME_SIZE.
//
// Threads: one worker's, like the source it wraps; its bodies must be read before the next
// request and while it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/delta/packed_frames.h"
#include "core/manifest/manifest.h"
#include "core/net/fetcher.h"

namespace tavlo {

// Heads above this size are not fetched: the file is fetched raw.
constexpr uint64_t MAX_PACKED_HEAD = 16ull << 20;

class PackedSource final : public RangeSource {
 public:
  explicit PackedSource(const FileEntry& entry);
  ~PackedSource() override;
  PackedSource(const PackedSource&) = delete;
  PackedSource& operator=(const PackedSource&) = delete;

  // This source in front of base (the base in use may change from try to try); forgets
  // whether frames were used.
  RangeSource& over(RangeSource& base);
  // Whether a request since over() was answered from frames.
  bool used() const { return used_; }
  // From now on every request goes to the base raw.
  void set_aside() { aside_ = true; }
  bool set_aside_already() const { return aside_; }
  // Bytes fetched for the packed form (head and frames), and raw bytes answered from frames.
  uint64_t packed_bytes() const;
  uint64_t unpacked_bytes() const;

  std::string url_for(std::string_view path) const override;
  Result<RangeBody, FetchError> get_range(std::string_view path, uint64_t start, uint64_t end) override;

  // The state a body shares with its source.
  struct Frames;

 private:
  bool load_head();

  const FileEntry& entry_;
  RangeSource* base_ = nullptr;
  bool aside_ = false;
  bool used_ = false;
  bool loaded_ = false;
  uint64_t head_bytes_ = 0;
  std::unique_ptr<Frames> frames_;
};

}  // namespace tavlo
