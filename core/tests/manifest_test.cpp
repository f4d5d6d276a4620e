// The manifest: gzip decoding, reading with defaults, validation and its error texts, and
// the shared slice arithmetic and path mapping (case folding of names: path_rules_test).
#include "core/manifest/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/gzip_text.h"
#include "tests/support/json_pieces.h"
#include "core/platform/platform.h"
#include "core/state/state.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace tavlo {
namespace {

using Kind = ManifestError::Kind;

// A plausible hash text; n picks the digit.
std::string h(int n) { return "b3:" + std::string(64, "0123456789abcdef"[n % 16]); }
Hash hv(int n) { return *Hash::from_text(h(n)); }

using testing::gzip;
using testing::gzip_repeated;

// A manifest document as an ordered list of members, so that a test can replace or drop one.
using Members = std::vector<std::pair<std::string, std::string>>;

Members base_members() {
  return {
      {"schema", "2"},
      {"product", R"("Corvane")"},
      {"generated_at", R"("2024-05-01T10:00:00Z")"},
      {"chunk_size", "4"},
      {"chunk_threshold", "8"},
      {"launch_target", R"("bin/Corvane.exe")"},
      {"content_base", R"("https://cdn.example/c/")"},
      {"total_bytes", "10"},
      {"file_count", "1"},
      {"files", R"([{"path":"bin/Corvane.exe","size":10,"hash":")" + h(1) + R"("}])"},
  };
}

Members with(Members m, const std::string& name, const std::string& value) {
  for (auto& [k, v] : m) {
    if (k == name) {
      v = value;
      return m;
    }
  }
  m.emplace_back(name, value);
  return m;
}

Members without(Members m, const std::string& name) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == name; });
  return m;
}

std::string doc(const Members& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + v;
  }
  return out + "}";
}

// A files member holding one entry with the given JSON members.
std::string one_file(const std::string& entry_members) { return "[{" + entry_members + "}]"; }

std::string result_text(const Result<Manifest, ManifestError>& m) {
  return m ? std::string("(accepted)") : m.error().text();
}

// The manifest read from json every way it can come: whole, streamed in pieces of several
// sizes, and inflated from gzip. Every way must give the same manifest or the same error.
Result<Manifest, ManifestError> parse_each_way(std::string_view json) {
  auto m = parse_manifest_json(json);
  for (size_t piece : {1, 7, 4096}) {
    testing::JsonPieces pieces(json, piece);
    auto streamed = parse_manifest_json(pieces);
    EXPECT_EQ(result_text(streamed), result_text(m)) << "in pieces of " << piece << ": " << json.substr(0, 300);
    if (m && streamed) {
      EXPECT_EQ(*streamed, *m);
    }
  }
  auto inflated = parse_manifest(gzip(json));
  EXPECT_EQ(result_text(inflated), result_text(m)) << "inflated: " << json.substr(0, 300);
  if (m && inflated) {
    EXPECT_EQ(*inflated, *m);
  }
  return m;
}

std::string error_text(std::string_view json) { return result_text(parse_each_way(json)); }

TEST(Manifest, ReadsEveryMember) {
  std::string files = "[" + std::string(R"({"path":"bin/Corvane.exe","size":10,"hash":")") + h(1) + R"(","chunks":[")" +
                      h(2) + R"(",")" + h(3) + R"(",")" + h(4) + R"("],"policy":"replace"},)" +
                      R"({"path":"cfg/user.ini","size":0,"hash":")" + h(5) +
                      R"(","chunks":null,"policy":"install_once"},)" + R"({"path":"data/a.pak","size":4,"hash":")" +
                      h(6) + R"("}])";
  auto m = parse_manifest(gzip(doc(with(with(base_members(), "files", files), "file_count", "3"))));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->schema, 2u);
  EXPECT_EQ(m->product, "Corvane");
  EXPECT_EQ(m->generated_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(m->chunk_size, 4u);
  EXPECT_EQ(m->chunk_threshold, 8u);
  EXPECT_EQ(m->launch_target, "bin/Corvane.exe");
  EXPECT_EQ(m->content_base, "https://cdn.example/c/");
  EXPECT_EQ(m->total_bytes, 10u);
  EXPECT_EQ(m->file_count, 3u);
  ASSERT_EQ(m->files.size(), 3u);
  const FileEntry& a = m->files[0];
  EXPECT_EQ(a.path, "bin/Corvane.exe");
  EXPECT_EQ(a.size, 10u);
  EXPECT_EQ(a.hash.text(), h(1));
  ASSERT_TRUE(a.chunks.has_value());
  ASSERT_EQ(a.chunks->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*a.chunks)[i].text(), h(static_cast<int>(i) + 2));
  EXPECT_EQ(a.policy, Policy::Replace);
  // chunks null means none; install_once read.
  EXPECT_FALSE(m->files[1].chunks.has_value());
  EXPECT_EQ(m->files[1].policy, Policy::InstallOnce);
  // chunks and policy absent: none and replace.
  EXPECT_FALSE(m->files[2].chunks.has_value());
  EXPECT_EQ(m->files[2].policy, Policy::Replace);
}

TEST(Manifest, Defaults) {
  auto m = parse_each_way(doc(without(base_members(), "content_base")));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->content_base, "static");
}

TEST(Manifest, CarriedNumbersAreNotCompared) {
  // file_count and total_bytes are what the publisher says; they need not match files.
  auto m = parse_each_way(
      doc(with(with(base_members(), "file_count", "4294967295"), "total_bytes", "18446744073709551615")));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->file_count, 4294967295u);
  EXPECT_EQ(m->total_bytes, UINT64_MAX);
  EXPECT_EQ(m->files.size(), 1u);
}

TEST(Manifest, MembersInAnyOrderAndUnknownMembersSkipped) {
  Members base = base_members();
  Members reversed(base.rbegin(), base.rend());
  reversed.insert(reversed.begin() + 3, {"signature", R"({"alg":"none","keys":[1,2,{"x":null}]})"});
  reversed.emplace_back("extra", "[true,false,null,1.5]");
  std::string files = one_file(R"("future":{"a":[]},"hash":")" + h(1) + R"(","size":10,"path":"bin/Corvane.exe")");
  auto m = parse_each_way(doc(with(reversed, "files", files)));
  ASSERT_TRUE(m) << m.error().text();
  auto expected = parse_each_way(doc(base_members()));
  ASSERT_TRUE(expected);
  EXPECT_EQ(*m, *expected);
}

// An entry may name its block sums and its packed form, side objects with the same shape;
// null is none. What a reader that knows the members takes from them, and what it refuses.
TEST(Manifest, SideObjectMembers) {
  const std::string entry = R"("path":"bin/Corvane.exe","size":10,"hash":")" + h(1) + R"(")";
  struct Case {
    std::string value;
    std::string result;
  };
  const Case cases[] = {
      {R"({"hash":")" + h(7) + R"(","size":44})", "(accepted)"},              // both members
      {R"({"size":44,"hash":")" + h(7) + R"(","later":[1]})", "(accepted)"},  // any order; unknown skipped
      {"null", "(accepted)"},                                                 // none
      {R"({"hash":")" + h(7) + R"("})", "manifest JSON error: missing field `size` at line 1 column "},  // no size
      {R"({"hash":"b3:00","size":44})", "manifest JSON error: invalid hash text"},                       // a short hash
      {R"({"hash":")" + h(7) + R"(","size":-1})", "manifest JSON error: invalid value"},  // a negative size
      {R"("b3:00")", "manifest JSON error: invalid type"},                                // not an object
  };
  for (const std::string member : {"blocks", "packed"}) {
    for (const Case& c : cases) {
      const std::string json = doc(with(base_members(), "files", one_file(entry + ",\"" + member + "\":" + c.value)));
      EXPECT_EQ(error_text(json).substr(0, c.result.size()), c.result) << member << " " << c.value;
    }
  }
  auto m = parse_each_way(doc(with(base_members(), "files",
                                   one_file(entry + R"(,"blocks":{"hash":")" + h(7) + R"(","size":44},)" +
                                            R"("packed":{"hash":")" + h(8) + R"(","size":56})"))));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->files[0].blocks);
  EXPECT_EQ(*m->files[0].blocks, (BlockSumsRef{hv(7), 44}));
  ASSERT_TRUE(m->files[0].packed);
  EXPECT_EQ(*m->files[0].packed, (PackedRef{hv(8), 56}));
}

TEST(Manifest, SchemaIsCheckedFirst) {
  struct Case {
    std::string json;
    std::string text;
  };
  const std::string too_new = "manifest schema 3 is newer than supported schema 2";
  // clang-format off
  const Case cases[] = {
      // Too new: reported even though nothing else would read as a manifest.
      {R"({"schema":3})", too_new},                                             // the schema alone
      {R"({"product":5,"files":"none","schema":3,"chunk_size":-1})", too_new},  // members of the wrong type
      // The files are looked at only by the full read, whatever they hold or how often.
      {R"({"files":[1,{"a":[2]},"x"],"schema":3})", too_new},  // files that are no entries
      {R"({"files":[],"files":{},"schema":3})", too_new},       // files twice
      // the largest u32, beside an unknown member
      {R"({"schema":4294967295,"schema_note":"far future"})",
       "manifest schema 4294967295 is newer than supported schema 2"},
      // 0, 1 and 2 are all accepted.
      {doc(with(base_members(), "schema", "0")), "(accepted)"},  // 0
      {doc(with(base_members(), "schema", "1")), "(accepted)"},  // 1
      // No schema at all: the missing-field error, at the closing brace.
      {R"({"product":"Corvane"})", "manifest JSON error: missing field `schema` at line 1 column 21"},
      // A schema given twice is a duplicate even when it is too new.
      {R"({"schema":3,"schema":3})", "manifest JSON error: duplicate field `schema` at line 1 column 20"},
      // A schema that is no u32 is a JSON error, not "too new".
      {R"({"schema":4294967296})",  // past the largest u32
       "manifest JSON error: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"schema":"3"})", "manifest JSON error: invalid type: string \"3\", expected u32 at line 1 column 13"},
      // Syntax errors come before the schema.
      {R"({"schema":3,)", "manifest JSON error: EOF while parsing an object at line 1 column 12"},  // cut short
      {R"({"schema":3} x)", "manifest JSON error: trailing characters at line 1 column 14"},         // text after it
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(error_text(c.json), c.text) << c.json;
}

TEST(Manifest, FileListTakesExactlyItsRoom) {
  // A list grown one by one would hold up to twice the room, and both copies while it
  // moves: the room is what file_count (and a file's size, for its chunk hashes) announces
  // when it comes first and is true, as the publisher writes it; a list that does not fill
  // its room, or outgrows it, is fitted to it once read. Whichever way the text comes.
  for (const std::string count : {"1", "5", "1000"}) {
    std::string files = "[";
    for (int i = 0; i < 5; ++i)
      files += (i ? "," : "") + std::string(R"({"path":"f)") + std::to_string(i) + R"(","size":)" +
               std::to_string(i % 4 + 1) + R"(,"hash":")" + h(i) + R"(","chunks":[")" + h(i) + R"("]})";
    // Chunk hashes before the size: no room announced.
    files += R"(,{"path":"g","chunks":[")" + h(1) + R"(",")" + h(2) + R"("],"size":5,"hash":")" + h(1) + R"("}])";
    const std::string json =
        doc(with(with(with(base_members(), "file_count", count), "files", files), "chunk_size", "4"));
    testing::JsonPieces pieces(json, 5);
    for (auto m : {parse_each_way(json), parse_manifest(gzip(json)), parse_manifest_json(pieces)}) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->files.size(), 6u);
      EXPECT_EQ(m->files.capacity(), 6u) << count;
      for (const FileEntry& f : m->files) EXPECT_EQ(f.chunks->size(), chunk_count(f.size, 4)) << f.path;
    }
  }
  // A second files member is still the full read's duplicate error.
  const std::string twice = doc(base_members()) + "";
  EXPECT_EQ(error_text(twice.substr(0, twice.size() - 1) + R"(,"files":[]})"),
            "manifest JSON error: duplicate field `files` at line 1 column " + std::to_string(twice.size() + 7));
}

TEST(Manifest, SchemaTooNewFields) {
  auto m = parse_each_way(R"({"schema":3})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Kind::SchemaTooNew);
  EXPECT_EQ(m.error().found, 3u);
  EXPECT_EQ(m.error().supported, 2u);
}

TEST(Manifest, ReadingErrors) {
  struct Case {
    std::string json;
    std::string text;  // prefix of the expected text (the position is checked elsewhere)
  };
  std::string file_start = R"("path":"bin/Corvane.exe","size":10,"hash":")" + h(1) + "\"";
  const std::string zero_hash = R"("hash":")" + h(0) + "\"";
  auto missing = [](const std::string& name) { return doc(without(base_members(), name)); };
  auto set = [](const std::string& name, const std::string& value) { return doc(with(base_members(), name, value)); };
  auto entry = [&](const std::string& members) { return set("files", one_file(members)); };
  // clang-format off
  const Case cases[] = {
      // every required member of the manifest
      {missing("product"), "manifest JSON error: missing field `product` at "},
      {missing("generated_at"), "manifest JSON error: missing field `generated_at` at "},
      {missing("chunk_size"), "manifest JSON error: missing field `chunk_size` at "},
      {missing("chunk_threshold"), "manifest JSON error: missing field `chunk_threshold` at "},
      {missing("launch_target"), "manifest JSON error: missing field `launch_target` at "},
      {missing("total_bytes"), "manifest JSON error: missing field `total_bytes` at "},
      {missing("file_count"), "manifest JSON error: missing field `file_count` at "},
      {missing("files"), "manifest JSON error: missing field `files` at "},
      // every required member of an entry
      {entry(R"("size":1,)" + zero_hash), "manifest JSON error: missing field `path` at "},
      {entry(R"("path":"a",)" + zero_hash), "manifest JSON error: missing field `size` at "},
      {entry(R"("path":"a","size":1)"), "manifest JSON error: missing field `hash` at "},
      // duplicates, in the manifest and in an entry
      {entry(file_start + R"(,"size":10)"), "manifest JSON error: duplicate field `size` at "},
      {doc(base_members()).insert(1, R"("product":"X",)"), "manifest JSON error: duplicate field `product` at "},
      // policy: exact lower-case names only
      {entry(file_start + R"(,"policy":"Replace")"),  // a capital
       "manifest JSON error: unknown variant `Replace`, expected `replace` or `install_once` at "},
      {entry(file_start + R"(,"policy":null)"), "manifest JSON error: invalid type: null, expected a string at "},
      // null where a text is required; content_base is optional but not nullable
      {set("product", "null"), "manifest JSON error: invalid type: null, expected a string at "},
      {set("content_base", "null"), "manifest JSON error: invalid type: null, expected a string at "},
      // chunks must be strings
      {entry(file_start + R"(,"chunks":[1,2,3])"),  // numbers in the list
       "manifest JSON error: invalid type: integer `1`, expected a string at "},
      {entry(file_start + R"(,"chunks":"x")"),  // a text, not a list
       "manifest JSON error: invalid type: string \"x\", expected a sequence at "},
      // integer members: no fraction, exponent, sign or overflow
      {set("chunk_size", "4.0"), "manifest JSON error: invalid type: floating point `4.0`, expected u64 at "},
      {set("chunk_size", "4e0"), "manifest JSON error: invalid type: floating point `4e0`, expected u64 at "},
      {set("total_bytes", "-1"), "manifest JSON error: invalid value: integer `-1`, expected u64 at "},
      {set("file_count", "4294967296"), "manifest JSON error: invalid value: integer `4294967296`, expected u32 at "},
      {entry(R"("path":"a",)" + zero_hash + R"(,"size":18446744073709551616)"),  // past u64
       "manifest JSON error: invalid value: integer `18446744073709551616`, expected u64 at "},
      // files must be an array of objects
      {set("files", "{}"), "manifest JSON error: invalid type: map, expected a sequence at "},
      {set("files", "[null]"), "manifest JSON error: invalid type: null, expected struct FileEntry at "},
      // the manifest must be an object
      {"[]", "manifest JSON error: invalid type: sequence, expected struct Manifest at "},
      {"", "manifest JSON error: EOF while parsing a value at line 1 column 0"},  // empty text
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string text = error_text(c.json);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << "json: " << c.json << "\ngot: " << text;
  }
}

TEST(Manifest, JsonErrorPositionOnAMultiLineDocument) {
  std::string json =
      "{\n  \"schema\": 2,\n  \"product\": \"Corvane\",\n  \"generated_at\": \"g\",\n"
      "  \"chunk_size\": 4,\n  \"chunk_threshold\": 8,\n  \"launch_target\": \"x.exe\",\n"
      "  \"total_bytes\": 0,\n  \"file_count\": 0,\n  \"files\": [\n"
      "    {\"path\": \"a\", \"size\": 1, \"hash\": "
      "\"b3:0000000000000000000000000000000000000000000000000000000000000000\", \"policy\": \"Replace\"}\n  ]\n}\n";
  auto m = parse_each_way(json);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Kind::Json);
  EXPECT_EQ(m.error().message, "unknown variant `Replace`, expected `replace` or `install_once` at line 11 column 127");
}

TEST(Manifest, ChunkValidation) {
  auto entry = [](uint64_t size, int chunks) {
    std::string c;
    for (int i = 0; i < chunks; ++i) c += (i ? ",\"" : "\"") + h(i) + "\"";
    return R"({"path":"f)" + std::to_string(size) + R"(","size":)" + std::to_string(size) + R"(,"hash":")" + h(9) +
           R"(","chunks":[)" + c + "]}";
  };
  auto files = [](std::vector<std::string> entries) {
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]";
  };
  // A file named "big" of the given size, without chunk hashes.
  auto big = [](const std::string& size) {
    return R"([{"path":"big","size":)" + size + R"(,"hash":")" + h(0) + R"("}])";
  };
  struct Case {
    std::string chunk_size;
    std::string files;
    std::string text;
  };
  // clang-format off
  const Case cases[] = {
      // chunk_size 0 is unusable, whatever the files
      {"0", "[]", "manifest declares an unusable chunk_size of 0"},
      // chunk_size 1: one hash per byte
      {"1", files({entry(3, 3)}), "(accepted)"},
      // an empty file needs no chunk hashes; an empty list is fine, one hash is one too many
      {"4", files({entry(0, 0)}), "(accepted)"},
      {"4", files({entry(0, 1)}), "file f0 declares 1 chunk hashes but needs 0 for its size"},
      // 10 bytes in slices of 4: three hashes, not two or four
      {"4", files({entry(10, 3)}), "(accepted)"},
      {"4", files({entry(10, 2)}), "file f10 declares 2 chunk hashes but needs 3 for its size"},
      {"4", files({entry(10, 4)}), "file f10 declares 4 chunk hashes but needs 3 for its size"},
      // an exact multiple has no short last slice
      {"4", files({entry(8, 2)}), "(accepted)"},
      // a slice larger than the file: one hash
      {"1048576", files({entry(10, 1)}), "(accepted)"},
      // the first mismatching file in file order is reported
      {"4", files({entry(4, 1), entry(5, 1), entry(0, 1)}), "file f5 declares 1 chunk hashes but needs 2 for its size"},
      // a chunk_size so small that a file needs more than 2^32-1 slices cannot be used
      {"1", big("4294967296"), "manifest declares an unusable chunk_size of 1"},                       // 2^32 slices
      {"1", big("4294967295"), "(accepted)"},                                                          // 2^32-1 slices
      {"2", big("18446744073709551615"), "manifest declares an unusable chunk_size of 2"},             // u64 max by 2
      {"4294967296", big("18446744073709551615"), "manifest declares an unusable chunk_size of 4294967296"},  // 2^32
      {"4294967297", big("18446744073709551615"), "(accepted)"},  // u64 max in 2^32-1 slices
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string json = doc(with(with(base_members(), "chunk_size", c.chunk_size), "files", c.files));
    EXPECT_EQ(error_text(json), c.text) << json;
  }
}

TEST(Manifest, ChunkCountMismatchFields) {
  std::string files =
      R"([{"path":"e","size":0,"hash":"b3:0000000000000000000000000000000000000000000000000000000000000000","chunks":[")" +
      h(2) + R"("]}])";
  auto m = parse_each_way(doc(with(base_members(), "files", files)));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Kind::ChunkCountMismatch);
  EXPECT_EQ(m.error().path, "e");
  EXPECT_EQ(m.error().declared, 1u);
  EXPECT_EQ(m.error().needed, 0u);
}

// Hashes are held as their 32 bytes: a text that names no hash (it could never match one) is
// refused where it stands, as the whole-file hash and as a chunk hash.
TEST(Manifest, HashTextsMustNameAHash) {
  const std::string good = h(10);
  const std::string bad_text =
      "manifest JSON error: invalid hash text, expected \"b3:\" and 64 lowercase hexadecimal digits at line 1 column ";
  struct Case {
    std::string text;
    bool accepted;
  };
  std::string upper = good;
  upper[10] = 'A';
  // clang-format off
  const Case cases[] = {
      {good, true},                                                                   // one digit repeated
      {"b3:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},  // every digit
      {"", false},                                                                    // empty
      {"whatever", false},                                                            // no hash at all
      {"b3:", false},                                                                 // the prefix alone
      {good.substr(0, good.size() - 1), false},                                       // 63 digits
      {good + "0", false},                                                            // 65 digits
      {"B3:" + good.substr(3), false},                                                // the prefix in capitals
      {upper, false},                                                                 // one digit in capitals
      {"b2:" + good.substr(3), false},                                                // another prefix
      {"b3:" + std::string(63, '0') + "g", false},                                    // a letter past f
      {"b3 " + good.substr(3), false},                                                // no colon
  };
  // clang-format on
  for (const Case& c : cases) {
    for (bool as_chunk : {false, true}) {
      const std::string entry = as_chunk
                                    ? R"([{"path":"a","size":4,"hash":")" + good + R"(","chunks":[")" + c.text + "\"]}]"
                                    : R"([{"path":"a","size":4,"hash":")" + c.text + "\"}]";
      auto m = parse_each_way(doc(with(base_members(), "files", entry)));
      EXPECT_EQ(m.ok(), c.accepted) << c.text << (as_chunk ? " as a chunk hash" : " as the hash");
      if (c.accepted && m) {
        const Hash& got = as_chunk ? (*m->files[0].chunks)[0] : m->files[0].hash;
        EXPECT_EQ(got.text(), c.text);
      }
      if (!c.accepted && !m) {
        EXPECT_EQ(m.error().text().rfind(bad_text, 0), 0u) << m.error().text();
      }
    }
  }
}

// Texts shown to players, and paths, have a length limit; the limit itself is accepted.
TEST(Manifest, TextLengthLimits) {
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  // A path of n bytes made of short segments, so that no name is too long for Windows.
  auto long_path = [](size_t n) {
    std::string p;
    while (p.size() < n) p += p.size() + 2 <= n ? "a/" : "b";
    return p.substr(0, n);
  };
  auto refused = [](size_t n, size_t limit) {
    return "manifest JSON error: invalid length: a text of " + std::to_string(n) + " bytes, expected at most " +
           std::to_string(limit) + " at line 1 column ";
  };
  auto file = [&](const std::string& path) {
    return R"([{"path":")" + path + R"(","size":1,"hash":")" + h(1) + R"("}])";
  };
  struct Case {
    std::string member;
    std::string value;
    std::string text;  // prefix of the expected text
  };
  const size_t T = MANIFEST_TEXT_LIMIT, P = MANIFEST_PATH_LIMIT;
  // T + 1 letters, each written as a six-byte escape.
  const std::string escaped = [&] {
    std::string s;
    for (size_t i = 0; i < T + 1; ++i) s += "\\u0041";
    return s;
  }();
  // clang-format off
  const Case cases[] = {
      {"product", quoted(std::string(T, 'x')), "(accepted)"},                  // at the limit
      {"product", quoted(std::string(T + 1, 'x')), refused(T + 1, T)},         // one past
      {"product", quoted(escaped), refused(T + 1, T)},                         // counted after unescaping
      {"generated_at", quoted(std::string(T, 'g')), "(accepted)"},             // at the limit
      {"generated_at", quoted(std::string(T + 1, 'g')), refused(T + 1, T)},    // one past
      {"launch_target", quoted(long_path(P)), "(accepted)"},                   // a path at the limit
      {"launch_target", quoted(long_path(P + 1)), refused(P + 1, P)},          // one past
      {"content_base", quoted("https://cdn.example/" + std::string(P - 20, 'c')), "(accepted)"},         // at the limit
      {"content_base", quoted("https://cdn.example/" + std::string(P - 19, 'c')), refused(P + 1, P)},  // one past
      {"files", file(long_path(P)), "(accepted)"},                             // an entry's path at the limit
      {"files", file(long_path(P + 1)), refused(P + 1, P)},                    // one past
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string text = error_text(doc(with(base_members(), c.member, c.value)));
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.member << " of " << c.value.size() << " bytes\ngot: " << text;
  }
}

TEST(Manifest, PathsMustStayInsideTheInstallFolder) {
  struct Case {
    std::string path;  // as JSON string contents
    std::string text;
  };
  const Case cases[] = {
      {"bin/game.exe", "(accepted)"},                                       // a plain path
      {"/bin//game.exe/", "(accepted)"},                                    // empty segments are dropped
      {"a/.b/c..d/...x", "(accepted)"},                                     // dots inside names are fine
      {".", "file . has a path that leaves the install folder"},            // this folder
      {"..", "file .. has a path that leaves the install folder"},          // the folder above
      {"a/../b", "file a/../b has a path that leaves the install folder"},  // up inside
      {"a/./b", "file a/./b has a path that leaves the install folder"},    // this folder inside
      {"../outside.dll", "file ../outside.dll has a path that leaves the install folder"},  // up first
      {"C:/x", "file C:/x has a path that leaves the install folder"},                      // drive
      {"c:", "file c: has a path that leaves the install folder"},                          // bare drive
      {"a/b:stream", "file a/b:stream has a path that leaves the install folder"},          // alternate data stream
      {R"(a\\b)", R"(file a\b has a path that leaves the install folder)"},                 // Windows separator
      {R"(..\\x)", R"(file ..\x has a path that leaves the install folder)"},               // up, Windows separator
      {"", "file  has a path that leaves the install folder"},                              // names nothing
      {"/", "file / has a path that leaves the install folder"},                            // a separator alone
      {"//", "file // has a path that leaves the install folder"},                          // separators alone
  };
  for (const Case& c : cases) {
    std::string files = R"([{"path":")" + c.path +
                        R"(","size":1,"hash":"b3:0000000000000000000000000000000000000000000000000000000000000000"}])";
    EXPECT_EQ(error_text(doc(with(base_members(), "files", files))), c.text) << c.path;
  }
  // The kind and path of the error.
  auto m = parse_each_way(doc(with(
      base_members(), "files",
      R"([{"path":"..","size":1,"hash":"b3:0000000000000000000000000000000000000000000000000000000000000000"}])")));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Kind::UnsafePath);
  EXPECT_EQ(m.error().path, "..");
}

TEST(Manifest, ChunkCountsAreCheckedBeforePaths) {
  std::string files =
      R"([{"path":"../a","size":1,"hash":"b3:0000000000000000000000000000000000000000000000000000000000000000"},{"path":"b","size":1,"hash":"b3:0000000000000000000000000000000000000000000000000000000000000000","chunks":[]}])";
  EXPECT_EQ(error_text(doc(with(base_members(), "files", files))),
            "file b declares 0 chunk hashes but needs 1 for its size");
}

TEST(Manifest, LaunchTargetMustStayInside) {
  struct Case {
    std::string target;
    std::string text;
  };
  const Case cases[] = {
      {"Corvane.exe", "(accepted)"},  // a plain name
      {"/game/x.exe", "(accepted)"},  // leading "/" is dropped like any empty segment
      {"../x.exe", "launch_target ../x.exe leaves the install folder"},                              // up first
      {"bin/../../x.exe", "launch_target bin/../../x.exe leaves the install folder"},                // up past the top
      {"C:/Windows/notepad.exe", "launch_target C:/Windows/notepad.exe leaves the install folder"},  // a drive
      {"", "launch_target  leaves the install folder"},                                              // names nothing
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_text(doc(with(base_members(), "launch_target", '"' + c.target + '"'))), c.text) << c.target;
}

// A manifest that passes validation but for the given entry paths and launch target.
Manifest manifest_with(const std::vector<std::string>& paths, const std::string& launch_target = "x.exe") {
  Manifest m;
  m.schema = 2;
  m.chunk_size = 4;
  m.launch_target = launch_target;
  for (const std::string& p : paths)
    m.files.push_back(FileEntry{p, 1, hv(1), std::nullopt, Policy::Replace, std::nullopt, std::nullopt});
  return m;
}

TEST(ManifestNames, Refused) {
  const std::string windows = " has a name that Windows cannot store as written: ";
  const std::string own = " has a name that the downloader keeps for its own files: ";
  const std::string state_file = "is reserved for the progress file tavlo-state.json and its temporary copies";
  const std::string release_record = "is reserved for the release record tavlo-release.json and its temporary copy";
  const std::string staging = "ends in \".tavlo-part\", the mark of a file that is still being installed";
  const std::string lock = "is reserved for the lock file that keeps a second writer out of the folder";
  const std::string temp = state_temp_path("tavlo-state.json", 4242, 7);  // what save_state writes
  const std::string device = " is a reserved Windows device name";
  const std::string dropped = " ends with a dot or a space, which Windows drops";
  const std::string cannot_hold = ", which Windows file names cannot hold";
  struct Case {
    std::vector<std::string> paths;
    Kind kind;
    std::string text;
    std::string launch_target = "x.exe";
  };
  // clang-format off
  const Case cases[] = {
      // Entries that land on one local file, or a file where another needs a folder.
      {{"a/b", "x", "a/b"}, Kind::PathClash, "files a/b and a/b would share one local file"},       // same path twice
      {{"a//b", "a/b"}, Kind::PathClash, "files a//b and a/b would share one local file"},          // empty segment
      {{"/a/b/", "c", "a/b"}, Kind::PathClash, "files /a/b/ and a/b would share one local file"},  // outer /
      {{"Data/X", "data/x"}, Kind::PathClash, "files Data/X and data/x would share one local file"},  // ASCII case
      {{"Đường/Ảnh.png", "đƯỜNG/ảnh.PNG"}, Kind::PathClash,  // Vietnamese case
       "files Đường/Ảnh.png and đƯỜNG/ảnh.PNG would share one local file"},
      {{"ａ.pak", "Ａ.pak"}, Kind::PathClash, "files ａ.pak and Ａ.pak would share one local file"},  // fullwidth
      {{"d", "d/x"}, Kind::FolderClash, "file d has the name of a folder that file d/x needs"},  // file first
      {{"D/x", "d"}, Kind::FolderClash, "file d has the name of a folder that file D/x needs"},  // folder first, case
      {{"a/B/c/d", "a//b/"}, Kind::FolderClash, "file a//b/ has the name of a folder that file a/B/c/d needs"},  // deep
      // names that sort between "d" and "d/x" do not hide the folder
      {{"d/x", "d!x", "d-x/y", "d.x", "d"}, Kind::FolderClash, "file d has the name of a folder that file d/x needs"},
      // The downloader's own files, in any case.
      {{"TAVLO-STATE.JSON"}, Kind::ReservedName, "file TAVLO-STATE.JSON" + own + "\"TAVLO-STATE.JSON\" " + state_file},
      {{temp}, Kind::ReservedName, "file " + temp + own + "\"" + temp + "\" " + state_file},  // its temporary copy
      {{"/Tavlo-State.json.1.2.TMP"}, Kind::ReservedName,  // a temporary copy's shape, in capitals
       "file /Tavlo-State.json.1.2.TMP" + own + "\"Tavlo-State.json.1.2.TMP\" " + state_file},
      {{"tavlo-state.json.bak"}, Kind::ReservedName,  // any name that starts as the progress file's
       "file tavlo-state.json.bak" + own + "\"tavlo-state.json.bak\" " + state_file},
      {{"tavlo-state.json/x"}, Kind::ReservedName,  // a folder in its place
       "file tavlo-state.json/x" + own + "\"tavlo-state.json\" " + state_file},
      {{"Tavlo-Release.JSON"}, Kind::ReservedName,  // the release record
       "file Tavlo-Release.JSON" + own + "\"Tavlo-Release.JSON\" " + release_record},
      {{"tavlo-release.json.tmp/x"}, Kind::ReservedName,  // its temporary copy, as a folder
       "file tavlo-release.json.tmp/x" + own + "\"tavlo-release.json.tmp\" " + release_record},
      {{"x.tavlo-part"}, Kind::ReservedName, "file x.tavlo-part" + own + "\"x.tavlo-part\" " + staging},  // staging
      {{"Tavlo.LOCK"}, Kind::ReservedName, "file Tavlo.LOCK" + own + "\"Tavlo.LOCK\" " + lock},  // the lock
      {{"tavlo.lock/x"}, Kind::ReservedName, "file tavlo.lock/x" + own + "\"tavlo.lock\" " + lock},  // as a folder
      {{"data/X.Tavlo-Part"}, Kind::ReservedName,  // staging mark in a sub-folder, mixed case
       "file data/X.Tavlo-Part" + own + "\"X.Tavlo-Part\" " + staging},
      {{"a.tavlo-part/b"}, Kind::ReservedName, "file a.tavlo-part/b" + own + "\"a.tavlo-part\" " + staging},  // folder
      // Names Windows does not store as written.
      {{"CON"}, Kind::UnstorableName, "file CON" + windows + "\"CON\"" + device},                        // device name
      {{"con.txt"}, Kind::UnstorableName, "file con.txt" + windows + "\"con.txt\"" + device},  // with extension
      {{"logs/Lpt9.log"}, Kind::UnstorableName, "file logs/Lpt9.log" + windows + "\"Lpt9.log\"" + device},  // deeper
      {{"nul/a.pak"}, Kind::UnstorableName, "file nul/a.pak" + windows + "\"nul\"" + device},            // as a folder
      {{"a./b"}, Kind::UnstorableName, "file a./b" + windows + "\"a.\"" + dropped},                      // trailing dot
      {{"b "}, Kind::UnstorableName, "file b " + windows + "\"b \"" + dropped},  // trailing space
      {{"..."}, Kind::UnstorableName, "file ..." + windows + "\"...\"" + dropped},                       // dots only
      {{"a\x01"}, Kind::UnstorableName, "file a\x01" + windows + "\"a\x01\" contains a control character"},  // C0
      {{"a\x7f"}, Kind::UnstorableName, "file a\x7f" + windows + "\"a\x7f\" contains a control character"},  // DEL
      {{"a<b"}, Kind::UnstorableName, "file a<b" + windows + "\"a<b\" contains \"<\"" + cannot_hold},     // <
      {{"a?b"}, Kind::UnstorableName, "file a?b" + windows + "\"a?b\" contains \"?\"" + cannot_hold},     // ?
      {{"x/a|b"}, Kind::UnstorableName, "file x/a|b" + windows + "\"a|b\" contains \"|\"" + cannot_hold},  // |, deeper
      {{"\xff.pak"}, Kind::UnstorableName, "file \xff.pak" + windows + "\"\xff.pak\" is not valid UTF-8"},  // not UTF-8
      // A path that leaves the folder is reported as such, whatever else is wrong with it.
      {{"../CON"}, Kind::UnsafePath, "file ../CON has a path that leaves the install folder"},
      // launch_target by the same rules.
      {{"a"}, Kind::UnstorableLaunchTarget, "launch_target bin/CON.exe" + windows + "\"CON.exe\"" + device,
       "bin/CON.exe"},  // device name
      {{"a"}, Kind::UnstorableLaunchTarget, "launch_target game.exe " + windows + "\"game.exe \"" + dropped,
       "game.exe "},  // trailing space
      {{"a"}, Kind::ReservedLaunchTarget, "launch_target Tavlo-State.json" + own + "\"Tavlo-State.json\" " + state_file,
       "Tavlo-State.json"},  // the progress file
      {{"a"}, Kind::ReservedLaunchTarget,  // staging mark
       "launch_target game.exe.tavlo-part" + own + "\"game.exe.tavlo-part\" " + staging, "game.exe.tavlo-part"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = validate_manifest(manifest_with(c.paths, c.launch_target));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, c.kind);
    EXPECT_EQ(e.error().text(), c.text);
  }
}

TEST(ManifestNames, AcceptedLookAlikes) {
  const std::vector<std::string> cases[] = {
      {"con2", "console.txt", "com10", "lpt", "conin", "nul_", "auxiliary.dat", "prn-x"},  // not device names
      {"a.b", ".hidden", "a..b", "a b"},  // dots and spaces inside a name
      {"d", "dx/y", "d.x/y", "d!/y"},     // a name that only starts like the file
      {"a/b", "a/bc", "ab/c", "A/bd"},    // a folder shared in another case is one folder
      {"tavlo-state", "tavlo-statex.json", "data/tavlo-state.json", "tavlo-state_json"},  // not the progress file
      {"x.tavlo-part.bak", "tavlo-part", "x.tavlo-par"},                                  // not a staging name
      {"data/tavlo.lock", "tavlo.lock.txt", "tavlo.loc"},                                 // not the lock file
      {"ß", "SS", "straße", "strasse"},  // no one-letter upper case: not folded
      {"İ", "ı", "i"},                   // Turkish dotted and dotless i stay apart
      {"İ", "ı", "I"},
      {"é", "e\xCC\x81", "e"},  // no normalisation: composed, decomposed, unaccented
  };
  for (const auto& paths : cases) {
    auto e = validate_manifest(manifest_with(paths, paths.back()));
    EXPECT_TRUE(e.ok()) << e.error().text();
  }
}

TEST(Manifest, ValidateManifestDirectly) {
  Manifest m;
  m.schema = 2;
  m.chunk_size = 4;
  m.launch_target = "x.exe";
  m.files.push_back(
      FileEntry{"a", 10, hv(1), ChunkHashes({hv(2), hv(3), hv(4)}), Policy::Replace, std::nullopt, std::nullopt});
  EXPECT_TRUE(validate_manifest(m).ok());
  m.schema = 3;
  auto e = validate_manifest(m);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "manifest schema 3 is newer than supported schema 2");
  m.schema = 2;
  m.chunk_size = 0;
  auto zero = validate_manifest(m);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind, Kind::UnusableChunkSize);
}

TEST(ManifestError, TextOfEveryKind) {
  auto make = [](Kind kind) {
    ManifestError e;
    e.kind = kind;
    return e;
  };
  ManifestError io = make(Kind::Io);
  io.message = "No such file or directory (os error 2)";
  EXPECT_EQ(io.text(), "manifest I/O error: No such file or directory (os error 2)");

  ManifestError js = make(Kind::Json);
  js.message = "missing field `schema` at line 1 column 2";
  EXPECT_EQ(js.text(), "manifest JSON error: missing field `schema` at line 1 column 2");

  ManifestError too_new = make(Kind::SchemaTooNew);
  too_new.found = 4294967295u;
  EXPECT_EQ(too_new.text(), "manifest schema 4294967295 is newer than supported schema 2");

  ManifestError chunk = make(Kind::UnusableChunkSize);
  chunk.chunk_size = 18446744073709551615u;
  EXPECT_EQ(chunk.text(), "manifest declares an unusable chunk_size of 18446744073709551615");

  ManifestError mismatch = make(Kind::ChunkCountMismatch);
  mismatch.path = "data/Trò chơi.pak";
  mismatch.declared = 1000000;
  mismatch.needed = 4294967295u;
  EXPECT_EQ(mismatch.text(), "file data/Trò chơi.pak declares 1000000 chunk hashes but needs 4294967295 for its size");

  ManifestError unsafe = make(Kind::UnsafePath);
  unsafe.path = "../evil.dll";
  EXPECT_EQ(unsafe.text(), "file ../evil.dll has a path that leaves the install folder");

  ManifestError launch = make(Kind::UnsafeLaunchTarget);
  launch.path = "../x.exe";
  EXPECT_EQ(launch.text(), "launch_target ../x.exe leaves the install folder");
  // The name and clash kinds: ManifestNames.Refused.
}

TEST(ManifestGzip, DecodesOneMember) {
  std::string json = doc(base_members());
  for (int level : {0, 1, 9}) {  // stored blocks as well as compressed ones
    auto m = parse_manifest(gzip(json, level));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->product, "Corvane");
  }
}

TEST(ManifestGzip, DecodingErrorsAreIo) {
  std::string good = gzip(doc(base_members()));
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 0x01;  // CRC-32 in the trailer
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 0x01;  // ISIZE in the trailer
  std::string bad_data = good;
  bad_data[12] ^= 0x55;  // inside the deflate data
  struct Case {
    std::string bytes;
    const char* what;
  };
  const Case cases[] = {
      {"", "empty"},
      {good.substr(0, good.size() - 4), "trailer cut off"},
      {good.substr(0, good.size() / 2), "cut in the middle"},
      {good.substr(0, 10), "header only"},
      {bad_crc, "damaged checksum"},
      {bad_length, "damaged length"},
      {bad_data, "damaged data"},
      {doc(base_members()), "not gzip (plain JSON)"},
      {"\x1f\x8b\x09\x00", "unknown method"},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.bytes);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().kind, Kind::Io) << c.what << ": " << m.error().text();
    EXPECT_EQ(m.error().text().rfind("manifest I/O error: ", 0), 0u) << c.what;
    EXPECT_GT(m.error().text().size(), std::string("manifest I/O error: ").size()) << c.what;
  }
  EXPECT_EQ(parse_manifest(good.substr(0, good.size() - 4)).error().text(),
            "manifest I/O error: unexpected end of gzip stream");
  EXPECT_EQ(parse_manifest(bad_crc).error().text(), "manifest I/O error: invalid gzip data: incorrect data check");
}

TEST(ManifestGzip, JsonErrorsInsideGzip) {
  EXPECT_EQ(parse_manifest(gzip(R"({"schema":3})")).error().kind, Kind::SchemaTooNew);
  EXPECT_EQ(parse_manifest(gzip("{}")).error().text(),
            "manifest JSON error: missing field `schema` at line 1 column 2");
}

// A manifest of 20,000 files, one entry a line, that an inflating read hands over in many
// pieces: before the files come members (base_members by default); entry(i) gives entry i.
std::string many_files(const std::function<std::string(int)>& entry, const std::string& after = "",
                       const Members& members = base_members()) {
  std::string json = doc(without(with(members, "file_count", "20000"), "files"));
  json.pop_back();
  json += ",\n\"files\":[\n";
  for (int i = 0; i < 20000; ++i) json += (i ? ",\n" : "") + entry(i);
  return json + "\n]" + after + "}";
}

std::string plain_entry(int i) {
  return R"({"path":"data/f)" + std::to_string(i) + R"(","size":1,"hash":")" + h(i) + R"("})";
}

// Faults met after much of the text has been read: the gzip data's own come first
// wherever they lie, the text's are reported where they are, as a whole read reports them.
TEST(ManifestGzip, FaultsMidStream) {
  const std::string good = many_files(plain_entry);
  ASSERT_GT(good.size(), 2u << 20);
  ASSERT_TRUE(parse_each_way(good));
  const std::string gz = gzip(good);

  // Cut or damaged gzip data: the entries before the fault read fine, the error is Io.
  for (size_t cut : {gz.size() / 2, gz.size() - 9}) {
    EXPECT_EQ(result_text(parse_manifest(gz.substr(0, cut))), "manifest I/O error: unexpected end of gzip stream")
        << cut;
  }
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  EXPECT_EQ(result_text(parse_manifest(bad_crc)), "manifest I/O error: invalid gzip data: incorrect data check");
  std::string damaged = gz;
  damaged[damaged.size() * 3 / 4] ^= 0x55;
  auto m = parse_manifest(damaged);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Kind::Io) << m.error().text();

  // A fault of the text early on, of the gzip data later: the gzip data's comes first.
  std::string early = good;
  early.replace(early.find("\"files\""), 1, "?");
  EXPECT_EQ(result_text(parse_manifest(gzip(early))), "manifest JSON error: key must be a string at line 2 column 1");
  const std::string early_gz = gzip(early);
  EXPECT_EQ(result_text(parse_manifest(early_gz.substr(0, early_gz.size() - 9))),
            "manifest I/O error: unexpected end of gzip stream");

  // Bad JSON after 19,999 good entries: where a whole read finds it.
  std::string late = good;
  late.replace(late.rfind("}", late.size() - 2), 1, ")");
  EXPECT_EQ(error_text(late), "manifest JSON error: expected `,` or `}` at line 20002 column 108");
  std::string late_type = many_files([](int i) { return i == 19999 ? "7" : plain_entry(i); });
  EXPECT_EQ(error_text(late_type),
            "manifest JSON error: invalid type: integer `7`, expected struct FileEntry at line 20002 column 1");

  // A newer schema after the files, or before files that do not read as entries: newer,
  // unless the text has a fault anywhere.
  const std::string too_new = "manifest schema 3 is newer than supported schema 2";
  EXPECT_EQ(error_text(many_files(plain_entry, R"(,"schema":3)", without(base_members(), "schema"))), too_new);
  const std::string odd_files =
      many_files([](int i) { return i % 2 ? "[1]" : R"({"size":"big"})"; }, "", with(base_members(), "schema", "3"));
  EXPECT_EQ(error_text(odd_files), too_new);
  std::string odd_late = odd_files;
  odd_late.replace(odd_late.rfind("[1]"), 3, "[1,]");
  EXPECT_EQ(error_text(odd_late), "manifest JSON error: expected value at line 20002 column 4");

  // A text past its limit deep in the files: its whole length, at the end of its key.
  const std::string long_path(1 << 20, 'p');
  std::string long_at = many_files([&](int i) {
    return i == 15000 ? R"({"size":1,"path":")" + long_path + R"(","hash":")" + h(1) + R"("})" : plain_entry(i);
  });
  EXPECT_EQ(
      error_text(long_at),
      "manifest JSON error: invalid length: a text of 1048576 bytes, expected at most 4096 at line 15003 column 16");
}

TEST(ManifestGzip, InflateLimitCrossedAfterGoodEntries) {
  std::string head = many_files(plain_entry);
  head.resize(head.size() - 3);  // open after the last entry
  const std::string bomb = gzip_repeated(head + "\n", std::string(1 << 20, ' '), 256, "]}");
  auto m = parse_manifest(bomb);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "manifest I/O error: decompressed manifest is larger than " +
                                  std::to_string(MANIFEST_JSON_LIMIT) + " bytes");
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
uint64_t peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_maxrss) * 1024;  // KiB on Linux
}
#endif

const std::string kBombHead = R"({"schema":2,"generated_at":"g","chunk_size":4,"chunk_threshold":0,)"
                              R"("launch_target":"x.exe","total_bytes":0,"file_count":0,"files":[],"product":")";
const std::string kBombTail = R"("})";

TEST(ManifestGzip, RepeatedUnitsDecodeToTheFullText) {
  // The same construction as the bomb below, small enough to read: it is valid gzip.
  // Within the product name's limit.
  auto m = parse_manifest(gzip_repeated(kBombHead, std::string(300, ' '), 3, kBombTail));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->product, std::string(900, ' '));
}

TEST(ManifestGzip, DecompressionBombIsRefusedWithinTheLimit) {
  // 300 MiB of spaces inside a manifest's product name, about 300 KiB on the wire.
  std::string bomb = gzip_repeated(kBombHead, std::string(1 << 20, ' '), 300, kBombTail);
  ASSERT_LT(bomb.size(), 1u << 20);

  auto m = parse_manifest(bomb);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Kind::Io);
  EXPECT_EQ(m.error().text(), "manifest I/O error: decompressed manifest is larger than " +
                                  std::to_string(MANIFEST_JSON_LIMIT) + " bytes");
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
  // The decoder stops at the limit: the text never grows, or is copied, past it.
  EXPECT_LT(peak_rss_bytes(), MANIFEST_JSON_LIMIT + (96ull << 20));
#endif
}

TEST(ChunkCount, Table) {
  struct Case {
    uint64_t size;
    uint64_t chunk_size;
    uint32_t count;
  };
  const Case cases[] = {
      {0, 4, 0},                               // empty file: no slices
      {0, 1, 0},                               // empty, the smallest slices
      {0, UINT64_MAX, 0},                      // empty, the largest slices
      {1, 4, 1},                               // shorter than one slice
      {3, 4, 1},                               // one byte short of a slice
      {4, 4, 1},                               // exactly one slice
      {5, 4, 2},                               // one byte into the second
      {8, 4, 2},                               // exact multiple
      {10, 4, 3},                              // a short last slice
      {10, 1, 10},                             // chunk_size 1
      {4294967295u, 1, 4294967295u},           // the most slices a count holds
      {UINT64_MAX, UINT64_MAX, 1},             // huge file in one huge slice
      {UINT64_MAX, UINT64_MAX - 1, 2},         // one byte over the slice
      {UINT64_MAX, 4294967297u, 4294967295u},  // huge file, still countable
      {UINT64_MAX, 1ull << 62, 4},             // a power of two, short last slice
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_count(c.size, c.chunk_size), c.count) << c.size << " / " << c.chunk_size;
  }
  EXPECT_EQ(chunk_count((1ull << 32) * 4 - 4, 4), 4294967295u);  // 2^32-1 full slices of 4
}

TEST(ChunkCountDeathTest, ChunkSizeZeroStops) { EXPECT_DEATH((void)chunk_count(10, 0), ""); }

TEST(SliceRange, Table) {
  struct Case {
    uint32_t index;
    uint64_t chunk_size;
    uint64_t size;
    ByteRange range;
  };
  const Case cases[] = {
      {0, 4, 10, {0, 4}},                                             // 10 bytes by 4: 0-3
      {1, 4, 10, {4, 8}},                                             // 4-7
      {2, 4, 10, {8, 10}},                                            // short last slice 8-9
      {1, 4, 8, {4, 8}},                                              // exact multiple: full last slice
      {0, 1048576, 10, {0, 10}},                                      // slice larger than the file
      {0, 1, 1, {0, 1}},                                              // chunk_size 1
      {4294967294u, 1, 4294967295u, {4294967294u, 4294967295u}},      // last of 2^32-1 one-byte slices
      {0, UINT64_MAX, UINT64_MAX, {0, UINT64_MAX}},                   // one slice of the largest size
      {1, UINT64_MAX - 1, UINT64_MAX, {UINT64_MAX - 1, UINT64_MAX}},  // end at u64 max, no overflow
      {4294967294u, 4294967297u, UINT64_MAX, {4294967294ull * 4294967297ull, UINT64_MAX}},
      {3, 1ull << 62, UINT64_MAX, {3ull << 62, UINT64_MAX}},
  };
  for (const Case& c : cases) {
    ByteRange r = slice_range(c.index, c.chunk_size, c.size);
    EXPECT_EQ(r, c.range) << "slice " << c.index << " of " << c.size << " by " << c.chunk_size;
  }
}

TEST(SliceRange, SlicesTileTheFile) {
  // Every slice but the last is chunk_size long, and together they cover [0, size) once.
  for (uint64_t size : {1ull, 3ull, 4ull, 5ull, 64ull, 65ull, 1000ull}) {
    for (uint64_t cs : {1ull, 2ull, 3ull, 4ull, 64ull, 1000ull, 4096ull}) {
      uint32_t n = chunk_count(size, cs);
      uint64_t next = 0;
      for (uint32_t i = 0; i < n; ++i) {
        ByteRange r = slice_range(i, cs, size);
        ASSERT_EQ(r.start, next) << size << "/" << cs << " slice " << i;
        ASSERT_GT(r.length(), 0u);
        if (i + 1 < n) {
          ASSERT_EQ(r.length(), cs);
        }
        next = r.end;
      }
      EXPECT_EQ(next, size) << size << "/" << cs;
    }
  }
}

TEST(LocalPath, Table) {
  // "|" stands for the platform's separator in the expected paths.
  struct Case {
    std::string root;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"R", "a/b", "R|a|b"},
      {"R", "a//b/", "R|a|b"},                                          // doubled and trailing separators
      {"R", "/a", "R|a"},                                               // leading separator does not make it absolute
      {"R", "///a///", "R|a"},                                          // several of both
      {"R", "a", "R|a"},                                                // one name
      {"R", "", "R"},                                                   // nothing appended
      {"R", "/", "R"},                                                  // a separator alone appends nothing
      {"R", "a\\b", "R|a\\b"},                                          // backslash is part of the name
      {"R", "a b/c.d", "R|a b|c.d"},                                    // spaces and dots kept
      {"R", "Tr\xC3\xB2 ch\xC6\xA1i/x", "R|Tr\xC3\xB2 ch\xC6\xA1i|x"},  // UTF-8 kept
      {"", "a/b", "a|b"},                                               // empty root
  };
  const char sep = platform::separator();
  for (const Case& c : cases) {
    std::string want = c.expected;
    for (char& ch : want)
      if (ch == '|') ch = sep;
    EXPECT_EQ(local_path(c.root, c.path), want) << c.root << " + " << c.path;
  }
  // A root that already ends in a separator gets no second one.
  EXPECT_EQ(local_path(std::string("R") + sep, "a"), std::string("R") + sep + "a");
}

TEST(PathStaysInside, Table) {
  struct Case {
    const char* path;
    bool inside;
  };
  // clang-format off
  const Case cases[] = {
      {"a", true},       // one name
      {"a/b/c", true},   // in folders
      {"/a", true},      // leading slash dropped
      {"a//b/", true},   // empty segments dropped
      {"...", true},     // three dots is a name
      {".a", true},      // a leading dot
      {"a.", true},      // a trailing dot (Windows' own rule is checked elsewhere)
      {"", false},       // names nothing
      {"/", false},      // only a separator
      {"///", false},    // only separators
      {".", false},      // this folder
      {"..", false},     // the folder above
      {"a/..", false},   // back up at the end
      {"../a", false},   // up first
      {"a/./b", false},  // this folder inside
      {"C:/x", false},   // a drive
      {"c:", false},     // a bare drive
      {"a:b", false},    // an alternate data stream
      {"a\\b", false},  // Windows separator
      {"\\", false},     // Windows separator alone
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(path_stays_inside(c.path), c.inside) << c.path;
}

}  // namespace
}  // namespace tavlo
