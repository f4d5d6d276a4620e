// The strict JSON reader (json::Reader) that the manifest, the launcher descriptor and the
// state file share. Input: one byte of mode (bits 1 to 4 pick a piece size: the same read is
// made again on the document streamed in pieces of that size, and must give the same result
// and the same message), then
//  mode even: the document. The reader skips the whole value and finishes; it must accept
//    exactly what RapidJSON's own strict DOM parser accepts, minus nesting deeper than 128
//    and minus strings that are not valid UTF-8 (lone trailing surrogate escapes).
//  mode odd: one byte n, n bytes of "script", then the document. The script picks, value by
//    value, which typed read to make (numbers, booleans, strings, variants, arrays, objects
//    with required and optional fields, maps, skips). Every string and key read is valid
//    UTF-8; a first failure is kept and every later call fails without changing it; every
//    error ends in " at line L column C" inside the document; a document read to its end
//    without a failure is one that RapidJSON accepts. Errors come in document order: where
//    RapidJSON finds a syntax error, the reader's error (whatever its kind) is never past it.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "core/json/json_reader.h"
#include "tests/support/json_pieces.h"
#include "core/util/text.h"

namespace {

using tavlo::json::Reader;

// Where RapidJSON's DOM parser, as strict as the reader, stops on the text: the offset of
// its syntax error, or npos when it reads the text whole. A NUL byte is never valid JSON and
// stops it too (its streams take one for the end of the text, as the reader does).
size_t reference_stop(std::string_view text, rapidjson::Document& d) {
  constexpr unsigned flags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  // A bare memory stream: bounded (a string stream reads past the end of a truncated UTF-8
  // sequence), and without the wrapper of Parse(str, length), which skips leading
  // byte-order-mark bytes, even single ones, that JSON (and the reader) does not allow.
  rapidjson::MemoryStream stream(text.data(), text.size());
  d.ParseStream<flags, rapidjson::UTF8<>>(stream);
  size_t stop = d.HasParseError() ? d.GetErrorOffset() : std::string_view::npos;
  return std::min(stop, text.find('\0'));
}

// Whether RapidJSON accepts a document it read whole, minus what the reader refuses beyond
// it: nesting deeper than the reader's limit and strings that are not valid UTF-8.
bool reference_accepts(const rapidjson::Document& d) {
  // Depth and string validity, without recursion.
  struct Item {
    const rapidjson::Value* v;
    int depth;
  };
  std::vector<Item> todo{{&d, 0}};
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    const rapidjson::Value& v = *it.v;
    if (v.IsString() && !tavlo::is_valid_utf8(std::string_view(v.GetString(), v.GetStringLength()))) return false;
    if (v.IsArray()) {
      if (it.depth + 1 > Reader::MAX_DEPTH) return false;
      for (const auto& e : v.GetArray()) todo.push_back({&e, it.depth + 1});
    } else if (v.IsObject()) {
      if (it.depth + 1 > Reader::MAX_DEPTH) return false;
      for (const auto& m : v.GetObject()) {
        if (!tavlo::is_valid_utf8(std::string_view(m.name.GetString(), m.name.GetStringLength()))) return false;
        todo.push_back({&m.value, it.depth + 1});
      }
    }
  }
  return true;
}

// The byte offset that an error's " at line L column C" names (C counts bytes of line L).
size_t error_offset(std::string_view message, std::string_view text) {
  size_t at = message.rfind(" at line ");
  size_t line = 0, column = 0;
  const char* p = message.data() + at + 9;
  const char* end = message.data() + message.size();
  p = std::from_chars(p, end, line).ptr + 8;  // past " column "
  std::from_chars(p, end, column);
  size_t start = 0;
  for (size_t l = 1; l < line; ++l) start = text.find('\n', start) + 1;
  return start + column;
}

struct Script {
  std::string_view bytes;
  size_t at = 0;
  uint8_t next() { return bytes.empty() ? 0 : static_cast<uint8_t>(bytes[at++ % bytes.size()]); }
};

class Walk {
 public:
  Walk(Reader& r, std::string_view script) : r_(r), s_{script} {}

  bool value(int depth) {
    // Past the reader's own limit the document cannot hold more; skip keeps this walk flat.
    if (depth > Reader::MAX_DEPTH + 2 || ++steps_ > 10000) return r_.skip();
    switch (s_.next() % 11) {
      case 0: {
        uint32_t v = 0;
        return r_.u32(v);
      }
      case 1: {
        uint64_t v = 0;
        return r_.u64(v);
      }
      case 2: {
        int64_t v = 0;
        return r_.i64(v);
      }
      case 3: {
        bool v = false;
        return r_.boolean(v);
      }
      case 4: {
        std::string v;
        if (!r_.string(v)) return false;
        FUZZ_CHECK(tavlo::is_valid_utf8(v), v);
        return true;
      }
      case 5: {
        size_t index = 99;
        if (!r_.variant({"replace", "install_once", "x"}, index)) return false;
        FUZZ_CHECK(index < 3, "");
        return true;
      }
      case 6: return r_.take_null() || r_.skip();
      case 7: return r_.array([&] { return value(depth + 1); });
      case 8: {
        uint8_t required = s_.next();
        return r_.object("struct T",
                         {{"a", (required & 1) != 0}, {"b", (required & 2) != 0}, {"", (required & 4) != 0}},
                         [&](size_t i) {
                           FUZZ_CHECK(i < 3, "");
                           return value(depth + 1);
                         });
      }
      case 9:
        return r_.map("a map", [&](const std::string& key) {
          FUZZ_CHECK(tavlo::is_valid_utf8(key), key);
          return value(depth + 1);
        });
      default: return r_.skip();
    }
  }

 private:
  Reader& r_;
  Script s_;
  int steps_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool scripted = data[0] & 1;
  std::string_view script;
  if (scripted) {
    size_t n = in.empty() ? 0 : static_cast<uint8_t>(in[0]);
    in.remove_prefix(in.empty() ? 0 : 1);
    n = std::min(n, in.size());
    script = in.substr(0, n);
    in.remove_prefix(n);
  }
  const std::string_view text = in;

  auto read = [&](Reader& r) {
    if (!scripted) return r.skip() && r.finish();
    Walk walk(r, script);
    return walk.value(0) && r.finish();
  };
  Reader r(text);
  const bool ok = read(r);
  FUZZ_CHECK(ok == !r.failed(), "");
  {
    tavlo::testing::JsonPieces pieces(text, ((data[0] >> 1) & 15) + 1);
    Reader streamed(pieces);
    const bool streamed_ok = read(streamed);
    FUZZ_CHECK(streamed_ok == ok && (ok || streamed.error() == r.error()),
               (ok ? std::string("accepted") : r.error()) +
                   " / streamed: " + (streamed_ok ? std::string("accepted") : streamed.error()));
  }
  if (!ok) {
    const std::string first = r.error();
    tavlo::fuzz::check_json_error(first, text);
    // The first failure wins; later calls fail and leave it as it was.
    uint32_t u = 0;
    std::string s;
    FUZZ_CHECK(!r.u32(u) && !r.string(s) && !r.skip() && !r.take_null() && !r.finish(), first);
    FUZZ_CHECK(!r.fail("another failure") && r.error() == first, r.error());
  }
  rapidjson::Document d;
  const size_t stop = reference_stop(text, d);
  const bool reference = stop == std::string_view::npos && reference_accepts(d);
  if (ok) FUZZ_CHECK(reference, std::string(text));
  // A syntax error is reported at its byte (column = offset + 1); any error met before it
  // ends at or before that byte.
  if (!ok && stop != std::string_view::npos) FUZZ_CHECK(error_offset(r.error(), text) <= stop + 1, r.error());
  if (!scripted) FUZZ_CHECK(ok == reference, std::string(text) + " -> " + (ok ? std::string("accepted") : r.error()));
  return 0;
}
