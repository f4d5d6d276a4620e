// The strict record reader shared by the manifest, the launcher descriptor and the state
// file: member rules, integer ranges, nesting limit, trailing text, string encoding, and
// the position every message ends with.
#include "core/json/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/json_pieces.h"

namespace tavlo::json {
namespace {

using namespace std::string_literals;

// A small record with two required members and one optional one.
struct Rec {
  uint32_t a = 0;
  std::string b;
  std::optional<bool> c;
};

// Reads doc whole with read (a function of a Reader giving what it read, or the message),
// then streamed in pieces of several sizes: every way must give the same. Returns that.
template <class F>
std::string each_way(std::string_view doc, F&& read) {
  Reader whole(doc);
  const std::string result = read(whole);
  for (size_t piece : {1, 2, 5, 64}) {
    testing::JsonPieces pieces(doc, piece);
    Reader streamed(pieces);
    EXPECT_EQ(read(streamed), result) << "in pieces of " << piece << ": " << doc.substr(0, 300);
  }
  return result;
}

// "" on success, else the reader's message; read whole and streamed alike, to the same
// record (even the members read before a failure).
std::string read_rec(std::string_view text, Rec& out) {
  std::string error;
  each_way(text, [&](Reader& r) {
    Rec rec;
    bool ok = r.object("struct Rec", {{"a", true}, {"b", true}, {"c", false}}, [&](size_t i) {
      switch (i) {
        case 0: return r.u32(rec.a);
        case 1: return r.string(rec.b);
        default: {
          bool v = false;
          if (!r.boolean(v)) return false;
          rec.c = v;
          return true;
        }
      }
    }) && r.finish();
    out = rec;
    error = ok ? std::string() : r.error();
    return error + "|" + std::to_string(rec.a) + "|" + rec.b + "|" + (rec.c ? (*rec.c ? "t" : "f") : "-");
  });
  return error;
}

std::string rec_error(std::string_view text) {
  Rec rec;
  return read_rec(text, rec);
}

const std::regex kPositionSuffix(".* at line [1-9][0-9]* column [0-9]+$");

TEST(JsonReader, MembersInAnyOrder) {
  const char* docs[] = {
      R"({"a":7,"b":"x","c":true})",
      R"({"c":true,"b":"x","a":7})",
      R"({"b":"x","c":true,"a":7})",
  };
  for (const char* doc : docs) {
    Rec rec;
    ASSERT_EQ(read_rec(doc, rec), "") << doc;
    EXPECT_EQ(rec.a, 7u);
    EXPECT_EQ(rec.b, "x");
    EXPECT_EQ(rec.c, true);
  }
}

TEST(JsonReader, OptionalMemberMayBeAbsent) {
  Rec rec;
  ASSERT_EQ(read_rec(R"({"b":"x","a":1})", rec), "");
  EXPECT_FALSE(rec.c.has_value());
}

TEST(JsonReader, UnknownMembersOfEveryTypeAreSkipped) {
  const char* values[] = {
      "null",  // null
      "true",
      "false",  // booleans
      "0",
      "-12",
      "1.5e-3",
      "123456789012345678901234567890",  // numbers, even past u64
      R"("text")",
      R"("\u00e9\n")",  // strings with escapes
      "[]",
      "{}",                                   // empty containers
      R"([1,"two",[3],{"four":4}])",          // mixed array
      R"({"a":{"a":{"a":[null]}},"b":"x"})",  // nested object using the record's own names
  };
  for (const char* v : values) {
    for (const std::string& doc :
         {std::string(R"({"zz":)") + v + R"(,"a":1,"b":"x"})", std::string(R"({"a":1,"b":"x","zz":)") + v + "}"}) {
      Rec rec;
      EXPECT_EQ(read_rec(doc, rec), "") << doc;
      EXPECT_EQ(rec.a, 1u) << doc;
      EXPECT_EQ(rec.b, "x") << doc;
    }
  }
}

TEST(JsonReader, MemberErrors) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      // a member given twice, reported right after its second key
      {R"({"a":1,"a":2,"b":"x"})", "duplicate field `a` at line 1 column 10"},
      // optional members may not be repeated either
      {R"({"c":true,"a":1,"b":"x","c":false})", "duplicate field `c` at line 1 column 27"},
      // a missing member is reported at the closing brace
      {R"({"a":1})", "missing field `b` at line 1 column 7"},
      {R"({})", "missing field `a` at line 1 column 2"},
      // a record must be an object
      {R"([1])", "invalid type: sequence, expected struct Rec at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Rec at line 1 column 4"},
      // a string member does not take null or numbers
      {R"({"a":1,"b":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"a":1,"b":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      // a boolean member does not take 0/1 or strings
      {R"({"a":1,"b":"x","c":1})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"a":1,"b":"x","c":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 25"},
  };
  for (const Case& c : cases) EXPECT_EQ(rec_error(c.doc), c.message) << c.doc;
}

TEST(JsonReader, UnknownVariantNamesTheAcceptedValues) {
  auto read = [](std::string_view doc, std::initializer_list<std::string_view> variants, size_t& index) {
    Reader r(doc);
    bool ok = r.variant(variants, index) && r.finish();
    return ok ? std::string() : r.error();
  };
  size_t index = 99;
  EXPECT_EQ(read(R"("install_once")", {"replace", "install_once"}, index), "");
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(read(R"("Replace")", {"replace", "install_once"}, index),
            "unknown variant `Replace`, expected `replace` or `install_once` at line 1 column 9");
  EXPECT_EQ(read(R"("")", {"replace", "install_once"}, index),
            "unknown variant ``, expected `replace` or `install_once` at line 1 column 2");
  // With more than two accepted values every one of them is named.
  std::string three = read(R"("d")", {"a", "b", "c"}, index);
  EXPECT_EQ(three.rfind("unknown variant `d`, expected one of `a`, `b`", 0), 0u) << three;
  EXPECT_NE(three.find("`c`"), std::string::npos) << three;
  // A variant must be a string.
  EXPECT_EQ(read("0", {"replace", "install_once"}, index),
            "invalid type: integer `0`, expected a string at line 1 column 1");
}

// Reads a top-level number with one of the integer readers; "" on success.
template <class T>
std::string read_int(std::string_view doc, bool (Reader::*reader)(T&), T& out) {
  std::string error;
  each_way(doc, [&](Reader& r) {
    bool ok = (r.*reader)(out) && r.finish();
    error = ok ? std::string() : r.error();
    return error + "|" + std::to_string(out);
  });
  return error;
}

TEST(JsonReader, UnsignedIntegers) {
  struct Case {
    const char* doc;
    bool ok32;
    bool ok64;
    uint64_t value;  // when accepted
  };
  const Case cases[] = {
      {"0", true, true, 0},
      {"4294967295", true, true, 4294967295u},            // u32 max
      {"4294967296", false, true, 4294967296u},           // u32 max + 1
      {"18446744073709551615", false, true, UINT64_MAX},  // u64 max
      {"18446744073709551616", false, false, 0},          // u64 max + 1
      {"99999999999999999999", false, false, 0},          // far past u64, same digit count
      {"184467440737095516150", false, false, 0},         // u64 max times ten
      {"1.0", false, false, 0},                           // fraction, even when whole
      {"1e3", false, false, 0},                           // exponent
      {"1E3", false, false, 0},                           // capital exponent
      {"-1", false, false, 0},                            // negative
      {"-4294967296", false, false, 0},                   // negative and large
  };
  for (const Case& c : cases) {
    uint32_t v32 = 7;
    std::string e32 = read_int<uint32_t>(c.doc, &Reader::u32, v32);
    EXPECT_EQ(e32.empty(), c.ok32) << c.doc << ": " << e32;
    if (c.ok32)
      EXPECT_EQ(v32, c.value) << c.doc;
    else
      EXPECT_TRUE(std::regex_match(e32, kPositionSuffix)) << e32;

    uint64_t v64 = 7;
    std::string e64 = read_int<uint64_t>(c.doc, &Reader::u64, v64);
    EXPECT_EQ(e64.empty(), c.ok64) << c.doc << ": " << e64;
    if (c.ok64)
      EXPECT_EQ(v64, c.value) << c.doc;
    else
      EXPECT_TRUE(std::regex_match(e64, kPositionSuffix)) << e64;
  }
}

TEST(JsonReader, UnsignedIntegerMessages) {
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  EXPECT_EQ(read_int<uint32_t>("4294967296", &Reader::u32, v32),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(read_int<uint64_t>("18446744073709551616", &Reader::u64, v64),
            "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
  EXPECT_EQ(read_int<uint32_t>("-1", &Reader::u32, v32),
            "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(read_int<uint64_t>("2.5", &Reader::u64, v64),
            "invalid type: floating point `2.5`, expected u64 at line 1 column 3");
  EXPECT_EQ(read_int<uint64_t>("1e3", &Reader::u64, v64),
            "invalid type: floating point `1e3`, expected u64 at line 1 column 3");
  EXPECT_EQ(read_int<uint32_t>("\"5\"", &Reader::u32, v32),
            "invalid type: string \"5\", expected u32 at line 1 column 3");
}

TEST(JsonReader, SignedIntegers) {
  struct Case {
    const char* doc;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-1", true, -1},
      {"9223372036854775807", true, INT64_MAX},   // i64 max
      {"-9223372036854775808", true, INT64_MIN},  // i64 min
      {"9223372036854775808", false, 0},          // i64 max + 1
      {"-9223372036854775809", false, 0},         // i64 min - 1
      {"18446744073709551615", false, 0},         // fits u64 only
      {"-1.0", false, 0},                         // fraction
      {"1e2", false, 0},                          // exponent
  };
  for (const Case& c : cases) {
    int64_t v = 7;
    std::string e = read_int<int64_t>(c.doc, &Reader::i64, v);
    EXPECT_EQ(e.empty(), c.ok) << c.doc << ": " << e;
    if (c.ok)
      EXPECT_EQ(v, c.value) << c.doc;
    else
      EXPECT_TRUE(std::regex_match(e, kPositionSuffix)) << e;
  }
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string skip_document(std::string_view doc) {
  return each_way(doc, [](Reader& r) {
    bool ok = r.skip() && r.finish();
    return ok ? std::string() : r.error();
  });
}

TEST(JsonReader, NestingLimit) {
  // 128 levels are the most that are read.
  EXPECT_EQ(skip_document(nested_arrays(128)), "");
  EXPECT_EQ(skip_document(nested_arrays(129)), "recursion limit exceeded at line 1 column 129");
  // Objects count as levels too, and the record's own object is the first level.
  std::string deep_member = R"({"a":1,"b":"x","zz":)" + nested_arrays(127) + "}";
  EXPECT_EQ(rec_error(deep_member), "");
  std::string too_deep_member = R"({"a":1,"b":"x","zz":)" + nested_arrays(128) + "}";
  EXPECT_EQ(rec_error(too_deep_member), "recursion limit exceeded at line 1 column 148");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += R"({"k":)";
  objects += "0" + std::string(129, '}');
  EXPECT_EQ(skip_document(objects).rfind("recursion limit exceeded at line 1 column ", 0), 0u);
  // A very deep document is refused, not followed down.
  std::string huge(1'000'000, '[');
  EXPECT_EQ(skip_document(huge), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, TrailingText) {
  struct Case {
    std::string doc;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", ""},
      {"{\"a\":1,\"b\":\"x\"} \t\r\n\n", ""},  // white space only
      {"\n\t {\"a\":1,\"b\":\"x\"}", ""},      // leading white space
      {R"({"a":1,"b":"x"} x)", "trailing characters at line 1 column 17"},
      {R"({"a":1,"b":"x"}{})", "trailing characters at line 1 column 16"},  // a second document
      {"{\"a\":1,\"b\":\"x\"}\n\n  ,", "trailing characters at line 3 column 3"},
      {"{\"a\":1,\"b\":\"x\"}\0"s, "trailing characters at line 1 column 16"},  // NUL after
      {"{\"a\":1,\"b\":\"x\"}\f", "trailing characters at line 1 column 16"},   // form feed is not JSON space
  };
  for (const Case& c : cases) EXPECT_EQ(rec_error(c.doc), c.error) << c.doc;
}

TEST(JsonReader, PositionsInMultiLineDocuments) {
  // Type error: the position is just after the offending value.
  EXPECT_EQ(rec_error("{\n  \"a\": 1,\n  \"b\": true\n}"),
            "invalid type: boolean `true`, expected a string at line 3 column 11");
  // Missing member: at the closing brace on its own line.
  EXPECT_EQ(rec_error("{\n  \"a\": 1\n}"), "missing field `b` at line 3 column 1");
  // Out-of-range value on the second line, after CR LF line ends.
  EXPECT_EQ(rec_error("{\r\n\"a\": 4294967296,\r\n\"b\": \"x\"}"),
            "invalid value: integer `4294967296`, expected u32 at line 2 column 15");
  // Syntax errors also carry a position.
  EXPECT_TRUE(std::regex_match(rec_error("{\n  \"a\": 1,\n  \"b\": \"x\",\n}"), kPositionSuffix));
  EXPECT_EQ(rec_error("{\n  \"a\": 1,\n  \"b\": \"x\"\n"), "EOF while parsing an object at line 4 column 0");
}

TEST(JsonReader, EveryErrorEndsWithAPosition) {
  const std::string docs[] = {
      "",                            // empty document
      "   ",                         // only white space
      "{",                           // cut off
      R"({"a":1,"b":"x)",            // cut off inside a string
      R"({"a":1,"b":"x",})",         // trailing comma
      R"({"a":1 "b":"x"})",          // missing comma
      R"({a:1,"b":"x"})",            // unquoted key
      R"({"a":01,"b":"x"})",         // leading zero
      R"({"a":1,"b":'x'})",          // single quotes
      R"({"a":1,"b":"\q"})",         // invalid escape
      R"({"a":1,"b":"x"} x)",        // trailing text
      R"({"a":-,"b":"x"})",          // sign without digits
      R"({"a":1.,"b":"x"})",         // fraction without digits
      R"({"a":1e,"b":"x"})",         // exponent without digits
      R"({"a":NaN,"b":"x"})",        // not a JSON number
      R"({"a":1,"b":"x","c":tru})",  // misspelt literal
  };
  for (const std::string& doc : docs) {
    std::string e = rec_error(doc);
    EXPECT_TRUE(std::regex_match(e, kPositionSuffix)) << "doc: " << doc << " error: " << e;
  }
}

// A document and the reader's message for it as a Rec ("" when accepted).
struct DocError {
  std::string doc;
  const char* error;
};

TEST(JsonReader, SyntaxErrorMessages) {
  const DocError cases[] = {
      // the position is the offending byte; a document that stops short points at its end
      {R"({"a":1 "b":"x"})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,"b":"x",})", "key must be a string at line 1 column 16"},
      {R"({a:1,"b":"x"})", "key must be a string at line 1 column 2"},
      {R"({"a" 1,"b":"x"})", "expected `:` at line 1 column 6"},
      {R"({"a":1,"b":'x'})", "expected value at line 1 column 12"},
      {R"({"a":NaN,"b":"x"})", "expected value at line 1 column 6"},
      {R"({"a":1,"b":"x","c":tru})", "expected value at line 1 column 23"},
      {R"({"a":1,"b":"x","zz":[1 2]})", "expected `,` or `]` at line 1 column 24"},
      {R"({"a":1,"b":"x","zz":[1,2)", "EOF while parsing a list at line 1 column 24"},
      {R"({"a":1,"b":"x","zz":{"k" 1}})", "expected `:` at line 1 column 26"},
      {R"({"a":1,"b":"x",)", "EOF while parsing an object at line 1 column 15"},
      {R"({"a":1,"b":"x)", "EOF while parsing a string at line 1 column 13"},
      {"{\"a\":1,\"b\":\"a\0b\"}"s, "EOF while parsing a string at line 1 column 14"},  // NUL ends the text
      {"\0{}"s, "EOF while parsing a value at line 1 column 1"},
      // strings: escapes, surrogates, encoding; an escape error points at its backslash
      {R"({"a":1,"b":"\q"})", "invalid escape at line 1 column 13"},
      {R"({"a":1,"b":"\u12G4"})", "invalid escape at line 1 column 13"},
      {R"({"a":1,"b":"x\ud800"})", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"({"a":1,"b":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 19"},  // after the string
      {"{\"a\":1,\"b\":\"x\xFF\"}", "invalid unicode code point or control character in string at line 1 column 14"},
      // numbers, including those too large for a double
      {R"({"a":01,"b":"x"})", "expected `,` or `}` at line 1 column 7"},
      {R"({"a":-,"b":"x"})", "expected value at line 1 column 7"},
      {R"({"a":1.,"b":"x"})", "invalid number at line 1 column 8"},
      {R"({"a":1e,"b":"x"})", "invalid number at line 1 column 8"},
      {R"({"a":1,"b":"x","zz":1e400})", "invalid number at line 1 column 21"},
      {R"({"a":1,"b":"x","zz":-1e309})", "invalid number at line 1 column 21"},
      {R"({"a":1,"b":"x","zz":)" + std::string(400, '9') + "}", "invalid number at line 1 column 21"},
      {R"({"a":1,"b":"x","zz":[1.5e308,1e-400,)" + std::string(300, '9') + "]}", ""},  // still within range
  };
  for (const DocError& c : cases) EXPECT_EQ(rec_error(c.doc), c.error) << c.doc;
}

TEST(JsonReader, ErrorsComeInDocumentOrder) {
  const DocError cases[] = {
      // a type error before a later syntax error
      {R"({"a":"no","b": })", "invalid type: string \"no\", expected u32 at line 1 column 9"},
      {R"({"a":1,"b":"x","c":[1 2]})", "invalid type: sequence, expected a boolean at line 1 column 20"},
      {R"({"a":4294967296,"b":"x)", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"{\"a\":1,\"b\":\"x\",\"c\":\"y\",\"zz\":\"\xFF\"",
       "invalid type: string \"y\", expected a boolean at line 1 column 22"},
      // a duplicate before a later syntax error, even one between the key and its value
      {R"({"a":1,"a":2,,})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"a" 2})", "duplicate field `a` at line 1 column 10"},
      // a missing member only once its object closed fine
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      {R"({"a":1,"zz":[}})", "expected value at line 1 column 14"},
      {R"({"a":1} x)", "missing field `b` at line 1 column 7"},
      // a syntax error before a problem of the record is still the first
      {R"({"zz":[1,,],"a":"no"})", "expected value at line 1 column 10"},
      {R"({"a":1,"b":"x","b":)" + std::string(200, '['), "duplicate field `b` at line 1 column 18"},
      {R"({"zz":)" + std::string(200, '[') + R"(,"a":"no"})", "recursion limit exceeded at line 1 column 134"},
  };
  for (const DocError& c : cases) EXPECT_EQ(rec_error(c.doc), c.error) << c.doc;

  // The manifest reads its schema first: a bad schema is reported before a broken member after it.
  Reader r(R"({"schema":"2","product": })");
  uint32_t schema = 0;
  EXPECT_FALSE(r.object("struct SchemaPeek", {{"schema", true}}, [&](size_t) { return r.u32(schema); }) && r.finish());
  EXPECT_EQ(r.error(), "invalid type: string \"2\", expected u32 at line 1 column 13");
}

TEST(JsonReader, RecordIsRefusedWhenTextAfterItIsInvalid) {
  // Every member a record needs reads fine; what follows must still be valid JSON.
  const std::string docs[] = {
      R"({"a":1,"b":"x","zz":[1,2,]})",                      // trailing comma in a skipped member
      R"({"a":1,"b":"x","zz":{"k":[}]})",                    // mismatched brackets in a skipped member
      "{\"a\":1,\"b\":\"x\",\"zz\":\"\xC0\x80\"}",           // overlong UTF-8 in a skipped string
      "{\"a\":1,\"b\":\"x\",\"zz\":[\"\\udc00\"]}",          // lone surrogate escape in a skipped string
      R"({"a":1,"b":"x","zz":1e999})",                       // number too large in a skipped member
      R"({"a":1,"b":"x","zz":)" + nested_arrays(128) + "}",  // too deep in a skipped member
      R"({"a":1,"b":"x","zz":[1])",                          // object never closed
      R"({"a":1,"b":"x"}])",                                 // text after the record
  };
  for (const std::string& doc : docs) {
    Rec rec;
    std::string e = read_rec(doc, rec);
    EXPECT_TRUE(std::regex_match(e, kPositionSuffix)) << "doc: " << doc << " error: " << e;
    EXPECT_EQ(rec.a, 1u) << doc;  // read before the fault was met
  }
}

TEST(JsonReader, StringsMustBeValidUtf8WithoutRawControlCharacters) {
  struct Case {
    std::string text;  // the bytes between the quotes of member b
    bool ok;
    std::string value;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},            // two-byte UTF-8
      {"\xF0\x9F\x8E\xAE", true, "\xF0\x9F\x8E\xAE"},  // four-byte UTF-8
      {R"(\u00e9)", true, "\xC3\xA9"},                 // escaped BMP character
      {R"(\ud83c\udfae)", true, "\xF0\x9F\x8E\xAE"},   // escaped surrogate pair
      {R"(a\"b\\c\/d\n)", true, "a\"b\\c/d\n"},        // simple escapes
      {R"(\u0000)", true, "\0"s},                      // escaped NUL is a character
      {"\xFF", false, ""},                             // byte never valid in UTF-8
      {"\xC3", false, ""},                             // cut-off sequence
      {"\xC0\x80", false, ""},                         // overlong NUL
      {"\xED\xA0\x80", false, ""},                     // encoded surrogate
      {"\xF4\x90\x80\x80", false, ""},                 // above U+10FFFF
      {R"(\ud800)", false, ""},                        // lone leading surrogate escape
      {R"(\ud800\u0041)", false, ""},                  // leading surrogate with a non-surrogate
      {R"(\udc00)", false, ""},                        // lone trailing surrogate escape
      {"a\0b"s, false, ""},                            // raw NUL
      {"a\nb", false, ""},                             // raw line feed
      {"a\x1f", false, ""},                            // raw control character
  };
  for (const Case& c : cases) {
    std::string doc = R"({"a":1,"b":")" + c.text + "\"}";
    Rec rec;
    std::string e = read_rec(doc, rec);
    EXPECT_EQ(e.empty(), c.ok) << "text: " << c.text << " error: " << e;
    if (c.ok)
      EXPECT_EQ(rec.b, c.value);
    else
      EXPECT_TRUE(std::regex_match(e, kPositionSuffix)) << e;
  }
}

TEST(JsonReader, KeysMustBeValidUtf8Too) {
  // Even the key of a member that would be skipped.
  EXPECT_NE(rec_error("{\"a\":1,\"b\":\"x\",\"\xFF\":0}"), "");
  EXPECT_NE(rec_error(R"({"a":1,"b":"x","\udc00":0})"), "");
  EXPECT_EQ(rec_error("{\"a\":1,\"b\":\"x\",\"\xC3\xA9\":0}"), "");
}

TEST(JsonReader, NulByteOutsideStrings) {
  // A NUL byte does not end the document early: what follows is still read.
  EXPECT_NE(rec_error("{\"a\":1,\0\"b\":\"x\"}"s), "");
  EXPECT_NE(rec_error("\0{\"a\":1,\"b\":\"x\"}"s), "");
}

TEST(JsonReader, FirstFailureIsKept) {
  Reader r(R"({"a":"no"})");
  uint32_t v = 0;
  bool ok = r.object("struct Rec", {{"a", true}}, [&](size_t) { return r.u32(v); });
  EXPECT_FALSE(ok);
  std::string first = r.error();
  EXPECT_FALSE(r.finish());
  EXPECT_FALSE(r.fail("later"));
  EXPECT_EQ(r.error(), first);
  EXPECT_EQ(first, "invalid type: string \"no\", expected u32 at line 1 column 9");
}

TEST(JsonReader, RewindReadsTheSameDocumentAgain) {
  Reader r(R"({"b":"x","a":5,"zz":[1]})");
  uint32_t a = 0;
  ASSERT_TRUE(r.object("struct Peek", {{"a", true}}, [&](size_t) { return r.u32(a); }) && r.finish()) << r.error();
  EXPECT_EQ(a, 5u);
  r.rewind();
  Rec rec;
  ASSERT_TRUE(r.object("struct Rec", {{"a", true}, {"b", true}},
                       [&](size_t i) { return i == 0 ? r.u32(rec.a) : r.string(rec.b); }) &&
              r.finish())
      << r.error();
  EXPECT_EQ(rec.a, 5u);
  EXPECT_EQ(rec.b, "x");
}

TEST(JsonReader, MapKeepsDocumentOrderAndRefusesDuplicates) {
  auto read = [](std::string_view doc, std::vector<std::pair<std::string, uint32_t>>& out) {
    Reader r(doc);
    bool ok = r.map("a map", [&](const std::string& key) {
      uint32_t v = 0;
      if (!r.u32(v)) return false;
      out.emplace_back(key, v);
      return true;
    }) && r.finish();
    return ok ? std::string() : r.error();
  };
  std::vector<std::pair<std::string, uint32_t>> got;
  ASSERT_EQ(read(R"({"b":2,"a":1,"":0})", got), "");
  std::vector<std::pair<std::string, uint32_t>> want = {{"b", 2}, {"a", 1}, {"", 0}};
  EXPECT_EQ(got, want);
  got.clear();
  EXPECT_EQ(read(R"({"k":1,"j":2,"k":3})", got), "duplicate field `k` at line 1 column 16");
  got.clear();
  EXPECT_EQ(read(R"([])", got), "invalid type: sequence, expected a map at line 1 column 1");
}

TEST(JsonReader, ArrayElements) {
  Reader r(R"([1, 2 ,3])");
  std::vector<uint32_t> got;
  ASSERT_TRUE(r.array([&] { return r.u32(got.emplace_back()); }) && r.finish()) << r.error();
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3}));

  Reader bad(R"([1,"x"])");
  got.clear();
  EXPECT_FALSE(bad.array([&] { return bad.u32(got.emplace_back()); }));
  EXPECT_EQ(bad.error(), "invalid type: string \"x\", expected u32 at line 1 column 6");
}

TEST(JsonReader, TakeNull) {
  Reader r(R"([null,1])");
  int nulls = 0;
  uint32_t v = 0;
  ASSERT_TRUE(r.array([&] {
    if (r.take_null()) {
      ++nulls;
      return true;
    }
    return r.u32(v);
  }) && r.finish());
  EXPECT_EQ(nulls, 1);
  EXPECT_EQ(v, 1u);
}

// A record whose name is read with a length limit, with a list of numbers and a note.
std::string read_named(std::string_view doc) {
  return each_way(doc, [](Reader& r) {
    std::string name, note;
    std::vector<uint64_t> list;
    bool ok = r.object("struct Named", {{"name", true}, {"list", false}, {"note", false}}, [&](size_t i) {
      switch (i) {
        case 0: return r.string(name, 8);
        case 1: return r.array([&] { return r.u64(list.emplace_back()); });
        default: return r.string(note);
      }
    }) && r.finish();
    std::string out = ok ? "ok" : r.error();
    out +=
        "|" + name + "|" + std::to_string(note.size()) + "|" + note.substr(0, 40) + "|" + std::to_string(list.size());
    for (uint64_t v : list) out += "," + std::to_string(v);
    return out;
  });
}

// Texts that a streamed read meets cut anywhere: long strings with escapes and multi-byte
// characters, long numbers, long runs of white space, errors after many lines and after a
// text that was only counted. each_way checks the pieces against the whole read.
TEST(JsonReader, StreamedDocumentsReadAsWhole) {
  std::string escapes, wide;
  for (int i = 0; i < 500; ++i) escapes += R"(a\u00e9\n\"\ud83c\udfae\\)";
  for (int i = 0; i < 500; ++i) wide += "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x8E\xAE";
  std::string lines = "{\n";
  for (int i = 0; i < 3000; ++i) lines += "  \"skip" + std::to_string(i) + "\": [1, 2.5e3, \"x\"],\n";
  const std::string long_name(100000, 'n');
  const std::string docs[] = {
      R"({"name":"n","note":")" + escapes + R"("})",
      R"({"name":"n","note":")" + wide + R"("})",
      R"({"name":"n","list":[)" + std::string(300, '1') + "]}",  // past u64: its own message
      R"({"name":"n","zz":)" + std::string(300, '9') + "}",      // a long skipped number
      R"({"name":"n","zz":)" + std::string(400, '9') + "}",      // too large for a double
      R"({"name":"n","zz":0.)" + std::string(5000, '0') + "1}",
      "{" + std::string(100000, ' ') + R"("name":"n")" + std::string(100000, '\n') + "}",
      "{" + std::string(100000, '\n') + R"("name":"n",)" + std::string(100000, ' ') + "}",
      lines + R"(  "name": "n", "list": [1, 2, 3], "note": "x" x)",
      lines + R"(  "name": ")" + long_name + R"(", "note": "x"})",
      lines + R"(  "list": [1, 2, 3, "x"],)",
      R"({"zz":")" + long_name + R"(","name":)" + "\n\"n\",\"note\":\"" + long_name + "\\q\"}",
      R"({"zz":")" + long_name + "\xFF" + R"(","name":"n"})",
      R"({"zz":")" + long_name + R"(\ud800","name":"n"})",
      R"({"name":"n"})" + std::string(100000, ' ') + "x",
  };
  std::vector<std::string> got;
  for (const std::string& doc : docs) got.push_back(read_named(doc));
  // A few, spelt out: what was read, and where a message points after many pieces.
  const std::string unit = "a\xC3\xA9\n\"\xF0\x9F\x8E\xAE\\";
  EXPECT_EQ(got[0], "ok|n|5000|" + (unit + unit + unit + unit).substr(0, 40) + "|0");
  EXPECT_EQ(
      got[2].rfind("invalid value: integer `" + std::string(300, '1') + "`, expected u64 at line 1 column 320", 0), 0u);
  EXPECT_EQ(got[4], "invalid number at line 1 column 18|n|0||0");
  EXPECT_EQ(got[6], "ok|n|0||0");
  EXPECT_EQ(got[8], "expected `,` or `}` at line 3002 column 47|n|1|x|3,1,2,3");
  // At the end of the key, before the text that was only counted.
  EXPECT_EQ(got[9], "invalid length: a text of 100000 bytes, expected at most 8 at line 3002 column 8||0||0");
  EXPECT_EQ(got[10], "invalid type: string \"x\", expected u64 at line 3002 column 23||0||4,1,2,3,0");
  EXPECT_EQ(got[11], "invalid escape at line 2 column 100013|n|0||0");
  EXPECT_EQ(got[12], "invalid unicode code point or control character in string at line 1 column 100008||0||0");
  EXPECT_EQ(got[13], "lone leading surrogate in hex escape at line 1 column 100008||0||0");
  EXPECT_EQ(got[14], "trailing characters at line 1 column 100013|n|0||0");
}

// A failure of a record's rules can be set aside, to read on for what lies further on; a
// failure of the text itself cannot.
TEST(JsonReader, AFailureOfTheRecordCanBeSetAside) {
  auto read = [](std::string_view doc) {
    return each_way(doc, [](Reader& r) {
      uint32_t a = 0;
      bool ok = r.object("struct Rec", {{"a", true}, {"b", true}}, [&](size_t) { return r.u32(a); }) && r.finish();
      std::string out = ok ? "ok" : r.error();
      out += "|member " + r.failed_member();
      std::optional<std::string> first = r.set_aside_failure();
      if (!first) return out + "|kept|" + r.error();
      out += "|set aside";
      std::vector<uint32_t> ks;
      bool on = r.read_on("k", [&] { return r.u32(ks.emplace_back()); }) && r.finish();
      out += on ? "|read on" : "|" + r.error();
      for (uint32_t k : ks) out += "," + std::to_string(k);
      return out;
    });
  };
  // Only the top-level members named k, wherever the failure left the reader.
  EXPECT_EQ(read(R"({"a":"no","zz":[1,{"k":2}],"k":7,"b":{"k":1},"k":8})"),
            "invalid type: string \"no\", expected u32 at line 1 column 9|member |set aside|read on,7,8");
  EXPECT_EQ(read(R"({"a":1,"k":3,"a":[{"k":2}],"k":4})"),
            "duplicate field `a` at line 1 column 16|member a|set aside|read on,4");
  EXPECT_EQ(read(R"({"a":1,"k":3} )"), "missing field `b` at line 1 column 13|member b|set aside|read on");
  EXPECT_EQ(read(R"({"a":[1,[2,3]],"k":5})"),
            "invalid type: sequence, expected u32 at line 1 column 6|member |set aside|read on,5");
  // What reading on meets is reported as usual: a later fault of the text, of k, trailing text.
  EXPECT_EQ(read(R"({"a":"no","k":[1,}})"),
            "invalid type: string \"no\", expected u32 at line 1 column 9|member |set aside|"
            "invalid type: sequence, expected u32 at line 1 column 15,0");
  EXPECT_EQ(read(R"({"a":"no","zz":[1,}})"),
            "invalid type: string \"no\", expected u32 at line 1 column 9|member |set aside|"
            "expected value at line 1 column 19");
  EXPECT_EQ(read(R"({"a":"no"} x)"),
            "invalid type: string \"no\", expected u32 at line 1 column 9|member |set aside|"
            "trailing characters at line 1 column 12");
  // A fault of the text stays.
  EXPECT_EQ(read(R"({"a":1,,"k":1})"),
            "key must be a string at line 1 column 8|member |kept|"
            "key must be a string at line 1 column 8");
  EXPECT_EQ(read(R"({"a":1,"b":2} x)"),
            "trailing characters at line 1 column 15|member |kept|"
            "trailing characters at line 1 column 15");
}

TEST(JsonWriter, AppendStringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},                                     // quotation mark
      {"a\\b", R"("a\\b")"},                                     // backslash
      {"/", R"("/")"},                                           // slash stays as it is
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},                         // short escapes
      {"\0"s, R"("\u0000")"},                                    // NUL
      {"\x01\x1f", R"("\u0001\u001f")"},                         // other control characters, lowercase hex
      {"\x7f", "\"\x7f\""},                                      // DEL is not a control character here
      {"Tr\xC3\xB2 ch\xC6\xA1i", "\"Tr\xC3\xB2 ch\xC6\xA1i\""},  // UTF-8 written as it is
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_string(out, c.in);
    EXPECT_EQ(out, "x" + c.out);
    // Whatever is written reads back as the same string.
    Reader r(c.out);
    std::string back;
    ASSERT_TRUE(r.string(back) && r.finish()) << r.error();
    EXPECT_EQ(back, c.in);
  }
}

}  // namespace
}  // namespace tavlo::json
