// The block-sum side object on any bytes. parse_block_sums: an accepted object has one record
// per block of its file size and writes back to the very same bytes (the layout has one
// spelling); a refused one names its byte offset inside the input. The accepted sums then
// plan a file from the input itself as the local copy: the plan tiles the described file,
// and every local piece lies inside the input and holds bytes whose checksums matched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/delta/block_match.h"
#include "core/delta/block_sums.h"
#include "fuzz/fuzz_check.h"

namespace {

class BytesReader final : public tavlo::ByteReader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  tavlo::IoResult<size_t> read(void* buf, size_t len) override {
    size_t n = std::min(len, bytes_.size());
    std::copy_n(bytes_.data(), n, static_cast<char*>(buf));
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = parse_block_sums(bytes);
  if (!read) {
    const std::string& e = read.error().message;
    FUZZ_CHECK(e.rfind("block sums: ", 0) == 0, e);
    size_t at = e.rfind(" at byte ");
    FUZZ_CHECK(at != std::string::npos, e);
    FUZZ_CHECK(std::stoull(e.substr(at + 9)) <= size, e);
    return 0;
  }
  const BlockSums& sums = *read;
  FUZZ_CHECK(serialize_block_sums(sums) == bytes, "written bytes differ");
  FUZZ_CHECK(sums.block_count() == sums.file_size / sums.block_size + (sums.file_size % sums.block_size != 0), "");
  FUZZ_CHECK(sums.strong.size() == sums.block_count() * sums.strong_len, "");

  BytesReader local(bytes);
  auto plan = match_blocks(sums, local);
  FUZZ_CHECK(plan.ok(), plan ? std::string() : plan.error().text());
  uint64_t at = 0;
  for (const auto& p : plan->pieces) {
    FUZZ_CHECK(p.offset == at && p.length > 0, std::to_string(p.offset));
    if (p.local) {
      FUZZ_CHECK(p.local_offset + p.length <= size, std::to_string(p.local_offset));
      const auto* from = data + p.local_offset;
      for (uint64_t b = p.offset / sums.block_size; b * sums.block_size < p.offset + p.length; ++b) {
        uint64_t off = b * sums.block_size - p.offset;
        size_t len = sums.block_length(b);
        FUZZ_CHECK(RollingSum(from + off, len).value() == sums.weak[b], std::to_string(b));
      }
    }
    at += p.length;
  }
  FUZZ_CHECK(at == sums.file_size, std::to_string(at));
  return 0;
}
