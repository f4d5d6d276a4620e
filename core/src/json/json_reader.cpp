#include "json/json_reader.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <set>
#include <string>

namespace tavlo::json {

namespace {

// A stream over the document with an explicit end, so that a NUL byte inside the text
// is not mistaken for the end of the document by the caller's checks.
struct DocStream {
  using Ch = char;
  const char* begin;
  const char* cur;
  const char* end;
  Ch Peek() const { return cur < end ? *cur : '\0'; }
  Ch Take() { return cur < end ? *cur++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(cur - begin); }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }
};

std::string syntax_message(rapidjson::ParseErrorCode code, bool at_end) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty: return "EOF while parsing a value";
    case kParseErrorObjectMissName: return at_end ? "EOF while parsing an object" : "key must be a string";
    case kParseErrorObjectMissColon: return at_end ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket: return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringMissQuotationMark: return "EOF while parsing a string";
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringEscapeInvalid: return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "lone leading surrogate in hex escape";
    case kParseErrorStringInvalidEncoding: return "invalid unicode code point or control character in string";
    case kParseErrorNumberTooBig:
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent: return "invalid number";
    default: return at_end ? "EOF while parsing a value" : "expected value";
  }
}

std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

// RapidJSON checks the raw bytes but encodes a lone trailing surrogate escape (\udc00 to
// \udfff) as is, which is not UTF-8. The raw input is already known to be valid, so any
// ED A0..BF sequence in a decoded string came from such an escape.
bool has_encoded_surrogate(const char* str, size_t len) {
  for (size_t i = 0; i + 1 < len; ++i) {
    if (static_cast<unsigned char>(str[i]) == 0xED && static_cast<unsigned char>(str[i + 1]) >= 0xA0) return true;
  }
  return false;
}

}  // namespace

// SAX handler that records every token; refuses nesting beyond MAX_DEPTH.
struct Tokenizer : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Tokenizer> {
  Reader& r;
  DocStream& s;
  int depth = 0;
  bool too_deep = false;
  bool bad_surrogate = false;
  Tokenizer(Reader& reader, DocStream& stream) : r(reader), s(stream) {}

  bool add(Reader::Kind kind, const char* str = nullptr, size_t len = 0) {
    Reader::Token t{kind, static_cast<uint32_t>(len), r.arena_.size(), s.Tell()};
    if (str) r.arena_.append(str, len);
    r.tokens_.push_back(t);
    return true;
  }
  bool open(Reader::Kind kind) {
    if (++depth > Reader::MAX_DEPTH) {
      too_deep = true;
      return false;
    }
    return add(kind);
  }
  bool Null() { return add(Reader::Kind::Null); }
  bool Bool(bool b) { return add(b ? Reader::Kind::True : Reader::Kind::False); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) { return add(Reader::Kind::Number, str, len); }
  bool text(Reader::Kind kind, const char* str, size_t len) {
    if (has_encoded_surrogate(str, len)) {
      bad_surrogate = true;
      return false;
    }
    return add(kind, str, len);
  }
  bool String(const char* str, rapidjson::SizeType len, bool) { return text(Reader::Kind::String, str, len); }
  bool Key(const char* str, rapidjson::SizeType len, bool) { return text(Reader::Kind::Key, str, len); }
  bool StartObject() { return open(Reader::Kind::StartObject); }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return add(Reader::Kind::EndObject);
  }
  bool StartArray() { return open(Reader::Kind::StartArray); }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return add(Reader::Kind::EndArray);
  }
};

Reader::Reader(std::string_view text) : text_(text) {
  // Decoded strings and numbers are never longer than their text, so the arena never
  // reallocates; the token list gets a guess that fits typical documents.
  arena_.reserve(text.size());
  tokens_.reserve(text.size() / 16 + 16);
  DocStream stream{text.data(), text.data(), text.data() + text.size()};
  Tokenizer tokenizer(*this, stream);
  rapidjson::Reader reader;
  constexpr unsigned flags =
      rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  rapidjson::ParseResult result = reader.Parse<flags>(stream, tokenizer);
  if (result.IsError()) {
    if (tokenizer.too_deep) {
      fail_at("recursion limit exceeded", stream.Tell());
    } else if (tokenizer.bad_surrogate) {
      fail_at("lone leading surrogate in hex escape", stream.Tell());
    } else {
      size_t off = result.Offset();
      fail_at(syntax_message(result.Code(), off >= text.size()), off < text.size() ? off + 1 : off);
    }
  }
  root_end_ = stream.Tell();
  tokens_.push_back(Token{Kind::End, 0, 0, root_end_});
}

Reader::~Reader() = default;

bool Reader::fail_at(const std::string& message, size_t offset) {
  if (!error_) {
    auto [line, column] = line_column(text_, offset);
    error_ = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  return false;
}

bool Reader::fail(const std::string& message) {
  size_t offset = pos_ > 0 ? tokens_[pos_ - 1].end : 0;
  return fail_at(message, offset);
}

std::string Reader::describe_current() const {
  switch (cur().kind) {
    case Kind::Null: return "null";
    case Kind::False: return "boolean `false`";
    case Kind::True: return "boolean `true`";
    case Kind::Number: {
      std::string_view t = cur_text();
      bool fractional = t.find_first_of(".eE") != std::string_view::npos;
      return std::string(fractional ? "floating point `" : "integer `") + std::string(t) + "`";
    }
    case Kind::String: return "string \"" + std::string(cur_text()) + "\"";
    case Kind::StartObject: return "map";
    case Kind::StartArray: return "sequence";
    default: return "end of input";
  }
}

bool Reader::type_error(std::string_view expected) {
  std::string got = describe_current();
  ++pos_;
  return fail("invalid type: " + got + ", expected " + std::string(expected));
}

bool Reader::read_unsigned(uint64_t max, std::string_view type_name, uint64_t& out) {
  if (failed()) return false;
  if (cur().kind != Kind::Number) return type_error(type_name);
  std::string_view t = cur_text();
  if (t.find_first_of(".eE") != std::string_view::npos) return type_error(type_name);
  ++pos_;
  bool negative = !t.empty() && t[0] == '-';
  uint64_t v = 0;
  bool overflow = false;
  for (char c : negative ? t.substr(1) : t) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (negative || overflow)
    return fail("invalid value: integer `" + std::string(t) + "`, expected " + std::string(type_name));
  out = v;
  return true;
}

bool Reader::u32(uint32_t& out) {
  uint64_t v = 0;
  if (!read_unsigned(UINT32_MAX, "u32", v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool Reader::u64(uint64_t& out) { return read_unsigned(UINT64_MAX, "u64", out); }

bool Reader::i64(int64_t& out) {
  if (failed()) return false;
  if (cur().kind != Kind::Number) return type_error("i64");
  std::string_view t = cur_text();
  if (t.find_first_of(".eE") != std::string_view::npos) return type_error("i64");
  ++pos_;
  bool negative = t[0] == '-';
  // Accumulate the magnitude, allowing one more for the most negative value.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : negative ? t.substr(1) : t) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return fail("invalid value: integer `" + std::string(t) + "`, expected i64");
    v = v * 10 + d;
  }
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool Reader::boolean(bool& out) {
  if (failed()) return false;
  if (cur().kind != Kind::True && cur().kind != Kind::False) return type_error("a boolean");
  out = cur().kind == Kind::True;
  ++pos_;
  return true;
}

bool Reader::string(std::string& out) {
  if (failed()) return false;
  if (cur().kind != Kind::String) return type_error("a string");
  out.assign(cur_text());
  ++pos_;
  return true;
}

bool Reader::variant(std::initializer_list<std::string_view> variants, size_t& index) {
  std::string s;
  if (!string(s)) return false;
  size_t i = 0;
  for (auto v : variants) {
    if (v == s) {
      index = i;
      return true;
    }
    ++i;
  }
  std::string expected;
  i = 0;
  for (auto v : variants) {
    if (i > 0) expected += (i + 1 == variants.size()) ? (variants.size() == 2 ? " or " : ", or ") : ", ";
    expected += "`" + std::string(v) + "`";
    ++i;
  }
  std::string prefix = variants.size() > 2 ? "one of " : "";
  return fail("unknown variant `" + s + "`, expected " + prefix + expected);
}

bool Reader::take_null() {
  if (failed() || cur().kind != Kind::Null) return false;
  ++pos_;
  return true;
}

bool Reader::array(const std::function<bool()>& element) {
  if (failed()) return false;
  if (cur().kind != Kind::StartArray) return type_error("a sequence");
  ++pos_;
  while (cur().kind != Kind::EndArray) {
    if (cur().kind == Kind::End) return fail("EOF while parsing a list");
    if (!element()) return fail("invalid array element");
  }
  ++pos_;
  return true;
}

bool Reader::object(std::string_view what, std::initializer_list<Field> fields,
                    const std::function<bool(size_t)>& member) {
  if (failed()) return false;
  if (cur().kind != Kind::StartObject) return type_error(what);
  ++pos_;
  std::vector<bool> seen(fields.size(), false);
  while (cur().kind == Kind::Key) {
    std::string_view key = cur_text();
    ++pos_;
    size_t i = 0;
    bool known = false;
    for (const Field& f : fields) {
      if (f.name == key) {
        known = true;
        break;
      }
      ++i;
    }
    if (!known) {
      if (!skip()) return false;
      continue;
    }
    if (seen[i]) return fail("duplicate field `" + std::string(key) + "`");
    seen[i] = true;
    if (!member(i)) return fail("invalid member");
  }
  if (cur().kind != Kind::EndObject) return fail("EOF while parsing an object");
  ++pos_;
  size_t i = 0;
  for (const Field& f : fields) {
    if (f.required && !seen[i]) return fail("missing field `" + std::string(f.name) + "`");
    ++i;
  }
  return true;
}

bool Reader::map(std::string_view what, const std::function<bool(const std::string&)>& member) {
  if (failed()) return false;
  if (cur().kind != Kind::StartObject) return type_error(what);
  ++pos_;
  std::set<std::string, std::less<>> keys;
  while (cur().kind == Kind::Key) {
    std::string key(cur_text());
    ++pos_;
    if (!keys.insert(key).second) return fail("duplicate field `" + key + "`");
    if (!member(key)) return fail("invalid member");
  }
  if (cur().kind != Kind::EndObject) return fail("EOF while parsing an object");
  ++pos_;
  return true;
}

bool Reader::skip() {
  if (failed()) return false;
  int depth = 0;
  do {
    switch (cur().kind) {
      case Kind::StartObject:
      case Kind::StartArray: ++depth; break;
      case Kind::EndObject:
      case Kind::EndArray: --depth; break;
      case Kind::End: return fail("EOF while parsing a value");
      default: break;
    }
    ++pos_;
  } while (depth > 0);
  return true;
}

bool Reader::finish() {
  if (failed()) return false;
  if (cur().kind != Kind::End) return fail("trailing characters");
  for (size_t i = root_end_; i < text_.size(); ++i) {
    char c = text_[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return fail_at("trailing characters", i + 1);
  }
  return true;
}

void append_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace tavlo::json
