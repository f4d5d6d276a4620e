#include "core/download/packed_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/hash/hash.h"

namespace tavlo {

namespace {

constexpr uint32_t NO_FRAME = UINT32_MAX;

// Reads a body to its end into out, at most limit bytes; false when it fails or runs long.
bool read_all(ByteReader& body, uint64_t limit, std::string& out) {
  char buf[65536];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return false;
    if (*n == 0) return true;
    if (*n > limit - out.size()) return false;
    out.append(buf, *n);
  }
}

}  // namespace

struct PackedSource::Frames {
  PackedTable table;
  std::vector<uint64_t> offsets;  // object offset of each frame, and of the end after the last
  FrameDecompressor decompressor;
  uint32_t index = NO_FRAME;  // the frame raw holds
  std::string raw;
  std::string packed;
  uint64_t packed_bytes = 0;
  uint64_t unpacked_bytes = 0;

  uint32_t frame_of(uint64_t at) const { return static_cast<uint32_t>(at / table.frame_size); }
  // Bytes of the object that frames [first, last] take, less a first frame already held.
  uint64_t cost(uint32_t first, uint32_t last) const {
    if (first == index) ++first;
    return first > last ? 0 : offsets[last + 1] - offsets[first];
  }
};

namespace {

// The raw bytes [start, end) of a file, from its frames: the frame the source holds already,
// then the frames wire brings in order, each decompressed whole into the source's one-frame
// buffer, which keeps the last frame for the next request.
class FrameBody final : public ByteReader {
 public:
  FrameBody(PackedSource::Frames& f, std::unique_ptr<ByteReader> wire, uint64_t start, uint64_t end)
      : f_(f), wire_(std::move(wire)), at_(start), end_(end) {}

  IoResult<size_t> read(void* buf, size_t len) override {
    if (!status_) return err(IoError::other(status_.error().message));
    if (at_ >= end_) return finish();
    const uint32_t i = f_.frame_of(at_);
    if (f_.index != i) {
      if (auto loaded = load(i); !loaded) {
        status_ = std::move(loaded);
        f_.index = NO_FRAME;
        return err(IoError::other(status_.error().message));
      }
    }
    const uint64_t in_frame = at_ - f_.table.raw_start(i);
    const size_t n = static_cast<size_t>(std::min<uint64_t>({len, end_ - at_, f_.raw.size() - in_frame}));
    std::copy_n(f_.raw.data() + in_frame, n, static_cast<char*>(buf));
    at_ += n;
    f_.unpacked_bytes += n;
    return n;
  }

 private:
  // Frame i, which must come next on the wire.
  Status<Error> load(uint32_t i) {
    if (!wire_) return err(Error::network("packed frames: no body for frame " + std::to_string(i)));
    const size_t want = f_.table.packed[i];
    f_.packed.resize(want);
    size_t got = 0;
    while (got < want) {
      auto n = wire_->read(f_.packed.data() + got, want - got);
      if (!n) return err(Error::network(n.error().text()));
      if (*n == 0)
        return err(
            Error::network(fmt::format("packed frames: short body in frame {}: got {} of {} bytes", i, got, want)));
      got += *n;
    }
    f_.packed_bytes += want;
    const size_t raw_length = static_cast<size_t>(f_.table.raw_length(i));
    f_.index = NO_FRAME;
    f_.raw.resize(raw_length);
    if (auto made = f_.decompressor.decompress(f_.packed, f_.raw.data(), raw_length); !made)
      return err(std::move(made).error().with_prefix(fmt::format("packed frames: frame {}: ", i)));
    f_.index = i;
    return {};
  }

  // The end of the range: the wire must have ended with the last frame.
  IoResult<size_t> finish() {
    if (wire_) {
      char extra;
      auto n = wire_->read(&extra, 1);
      if (!n) return err(n.error());
      if (*n > 0) {
        status_ = err(Error::network("packed frames: the server sent more than the frames asked for"));
        return err(IoError::other(status_.error().message));
      }
      wire_.reset();
    }
    return size_t{0};
  }

  PackedSource::Frames& f_;
  std::unique_ptr<ByteReader> wire_;
  uint64_t at_;
  const uint64_t end_;
  Status<Error> status_;  // a failure stays: every later read repeats it
};

}  // namespace

PackedSource::PackedSource(const FileEntry& entry) : entry_(entry) {}
PackedSource::~PackedSource() = default;

RangeSource& PackedSource::over(RangeSource& base) {
  base_ = &base;
  used_ = false;
  return *this;
}

uint64_t PackedSource::packed_bytes() const { return head_bytes_ + (frames_ ? frames_->packed_bytes : 0); }
uint64_t PackedSource::unpacked_bytes() const { return frames_ ? frames_->unpacked_bytes : 0; }

std::string PackedSource::url_for(std::string_view path) const { return base_->url_for(path); }

// Fetches and checks the head once; any failure sets the packed form aside.
bool PackedSource::load_head() {
  if (loaded_) return frames_ != nullptr;
  loaded_ = true;
  const PackedRef& ref = *entry_.packed;
  if (ref.size < PACKED_HEADER_SIZE || ref.size > MAX_PACKED_HEAD) return false;
  auto answer = base_->get_range(packed_object(ref.hash), 0, ref.size);
  if (!answer || answer->whole_object) return false;
  std::string bytes;
  const bool read = read_all(*answer->body, ref.size, bytes);
  head_bytes_ += bytes.size();
  if (!read || bytes.size() != ref.size || hash_bytes(bytes) != ref.hash) return false;
  auto table = parse_packed_head(bytes);
  if (!table || table->file_size != entry_.size || table->file_hash != entry_.hash) return false;
  auto f = std::make_unique<Frames>();
  f->table = std::move(table).value();
  f->offsets.resize(f->table.packed.size() + 1);
  f->offsets[0] = f->table.head_size();
  for (size_t i = 0; i < f->table.packed.size(); ++i) f->offsets[i + 1] = f->offsets[i] + f->table.packed[i];
  frames_ = std::move(f);
  return true;
}

Result<RangeBody, FetchError> PackedSource::get_range(std::string_view path, uint64_t start, uint64_t end) {
  if (aside_ || !entry_.packed || path != entry_.path || start >= end || end > entry_.size)
    return base_->get_range(path, start, end);
  if (!load_head()) {
    aside_ = true;
    return base_->get_range(path, start, end);
  }
  Frames& f = *frames_;
  const uint32_t first = f.frame_of(start);
  const uint32_t last = f.frame_of(end - 1);
  if (f.cost(first, last) >= end - start) return base_->get_range(path, start, end);
  used_ = true;
  const uint32_t from = first == f.index ? first + 1 : first;
  std::unique_ptr<ByteReader> wire;
  if (from <= last) {
    auto answer = base_->get_range(packed_object(entry_.packed->hash), f.offsets[from], f.offsets[last + 1]);
    if (!answer) return err(std::move(answer).error());
    // A server that ignores ranges gets the raw request, which knows what to make of that.
    if (answer->whole_object) {
      aside_ = true;
      return base_->get_range(path, start, end);
    }
    wire = std::move(answer->body);
  }
  return RangeBody{std::make_unique<FrameBody>(f, std::move(wire), start, end), false};
}

}  // namespace tavlo
