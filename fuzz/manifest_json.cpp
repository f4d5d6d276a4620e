// parse_manifest_json on any text: an accepted manifest passes validation again, keeps every
// path inside the install folder, tiles its files into slices and survives the publisher's
// writer unchanged; a refused one has a well-formed error. Streamed in pieces, the same text
// gives the same manifest or the same error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/support/json_pieces.h"
#include "fuzz/manifest_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = parse_manifest_json(text);
  tavlo::testing::JsonPieces pieces(text, size % 13 + 1);
  auto streamed = parse_manifest_json(pieces);
  FUZZ_CHECK(streamed.ok() == m.ok(), m ? std::string("accepted") : m.error().text());
  FUZZ_CHECK(m ? *streamed == *m : streamed.error().text() == m.error().text(),
             m ? std::string("accepted") : m.error().text() + " / streamed: " + streamed.error().text());
  if (!m) {
    fuzz::check_error(m.error(), text);
    FUZZ_CHECK(m.error().kind != ManifestError::Kind::Io, m.error().text());
    return 0;
  }
  fuzz::check_accepted(*m);
  fuzz::check_round_trip(*m);
  return 0;
}
