#include "core/json/json_reader.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <set>
#include <string>

namespace tavlo::json {

namespace {

// A RapidJSON input stream over bytes held, from a given one, with an explicit end: past it
// Peek gives '\0', as the lexer's own peek does. Tell counts from the first byte.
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The bytes a number's text may hold: a number ends at the first other byte.
bool is_number_byte(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Whether a number's text is not a plain integer.
bool has_fraction_or_exponent(std::string_view number) {
  for (char c : number) {
    if (c == '.' || c == 'e' || c == 'E') return true;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a one-letter escape stands for, or 0.
char simple_escape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// The length of the run of bytes at p that a string holds as they are: ASCII from the
// space up, other than the quotation mark and the backslash. Eight bytes at a time while
// none of them is special.
size_t plain_run(const char* p, const char* end) {
  const char* start = p;
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
    // Per byte, the high bit ends up set for a byte below 0x20, a zero byte of quote or
    // backslash (the character itself), or a byte of 0x80 and above; a borrow may mark a
    // byte after a special one too, which only ends the fast path early.
    uint64_t special = ((x - ones * 0x20) | (quote - ones) | (backslash - ones) | x) & highs;
    if (special) break;
    p += 8;
  }
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
  }
  return static_cast<size_t>(p - start);
}

constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";

// A streamed document is asked for this much at a time; the window holds twice as much
// unless a single number needs more.
constexpr size_t PIECE = 32768;
// The longest escape: a surrogate pair, \uXXXX\uXXXX.
constexpr size_t LONGEST_ESCAPE = 12;
constexpr size_t LONGEST_UTF8 = 4;

}  // namespace

// Where RapidJSON's UTF-8 helpers write a string's bytes: the reader's copy of the text, or
// nowhere while the text is read in place.
struct Reader::TextOut {
  Reader* reader;
  void Put(char c) {
    if (reader) reader->take_text(&c, 1);
  }
};

Reader::Reader(std::string_view text) : text_(text) {}

Reader::Reader(Source& source) : source_(&source), window_(new char[2 * PIECE]), window_room_(2 * PIECE) {
  text_ = std::string_view(window_.get(), 0);
}

Reader::~Reader() = default;

void Reader::rewind() {
  pos_ = prev_end_ = root_end_ = 0;
  have_ = false;
  expect_ = Expect::Root;
  depth_ = 0;
}

void Reader::pull(size_t n, size_t keep_from) {
  while (end() - pos_ < n && !source_done_) {
    size_t used = text_.size();
    if (window_room_ - used < PIECE) {
      drop_before(keep_from);
      used = text_.size();
    }
    if (window_room_ - used < PIECE) {
      // What must stay fills the window: a long number.
      size_t room = std::max(2 * window_room_, used + PIECE);
      std::unique_ptr<char[]> bigger(new char[room]);
      std::memcpy(bigger.get(), window_.get(), used);
      window_ = std::move(bigger);
      window_room_ = room;
    }
    size_t got = source_->read(window_.get() + used, window_room_ - used);
    if (got == 0) source_done_ = true;
    text_ = std::string_view(window_.get(), used + got);
  }
}

void Reader::drop_before(size_t offset) {
  if (offset <= base_) return;
  // Errors about the last consumed token point at its end: its position is noted before
  // the bytes that place it go.
  if (prev_end_ >= base_ && prev_end_ < offset) {
    auto [line, column] = line_column(prev_end_);
    noted_offset_ = prev_end_;
    noted_line_ = line;
    noted_column_ = column;
  }
  const char* p = text_.data();
  const char* stop = at(offset);
  while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(stop - p))) {
    p = static_cast<const char*>(nl) + 1;
    ++base_line_;
    base_line_start_ = base_ + static_cast<size_t>(p - text_.data());
  }
  const size_t kept = end() - offset;
  std::memmove(window_.get(), stop, kept);
  text_ = std::string_view(window_.get(), kept);
  base_ = offset;
}

std::pair<size_t, size_t> Reader::line_column(size_t offset) const {
  // Of the bytes no longer held, only the end of the last consumed token is ever named.
  if (offset < base_) {
    assert(offset == noted_offset_);
    return {noted_line_, noted_column_};
  }
  if (offset > end()) offset = end();
  size_t line = base_line_, line_start = base_line_start_;
  for (size_t i = base_; i < offset; ++i) {
    if (*at(i) == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

bool Reader::fail_at(const std::string& message, size_t offset) {
  if (!error_) {
    auto [line, column] = line_column(offset);
    error_ = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  return false;
}

bool Reader::fail(const std::string& message) { return fail_at(message, prev_end_); }

// A syntax error found at offset: the position is the offending byte (1-based column), or
// the end of the text when the document stops short, which also picks the message.
bool Reader::syntax_error(std::string_view message, std::string_view message_at_end, size_t offset) {
  bool at_end = offset >= end() && exhausted();
  return fail_at(std::string(at_end ? message_at_end : message), at_end ? offset : offset + 1);
}

void Reader::skip_space() {
  for (;;) {
    const size_t n = end();
    while (pos_ < n && is_space(*at(pos_))) ++pos_;
    if (pos_ < n || exhausted()) return;
    pull(1, pos_);
  }
}

void Reader::lex() {
  have_ = true;
  dead_ = failed();
  if (!failed()) {
    switch (expect_) {
      case Expect::Root:
        skip_space();
        if (peek() == '\0')
          syntax_error("EOF while parsing a value", "EOF while parsing a value", pos_);
        else
          lex_value();
        break;
      case Expect::FirstMember:
        skip_space();
        if (peek() == '}')
          lex_close(Kind::EndObject);
        else
          lex_key();
        break;
      case Expect::FirstElement:
        skip_space();
        if (peek() == ']')
          lex_close(Kind::EndArray);
        else
          lex_value();
        break;
      case Expect::Colon:
        skip_space();
        if (peek() != ':') {
          syntax_error("expected `:`", "EOF while parsing an object", pos_);
          break;
        }
        ++pos_;
        skip_space();
        lex_value();
        break;
      case Expect::Next:
        if (depth_ == 0) {
          // Whatever follows the top-level value is finish()'s to judge.
          root_end_ = pos_;
          set_token(Kind::End, pos_);
          break;
        }
        skip_space();
        if (bool object = in_object_[static_cast<size_t>(depth_ - 1)]; peek() == ',') {
          ++pos_;
          skip_space();
          if (object)
            lex_key();
          else
            lex_value();
        } else if (peek() == (object ? '}' : ']')) {
          lex_close(object ? Kind::EndObject : Kind::EndArray);
        } else if (object) {
          syntax_error("expected `,` or `}`", "EOF while parsing an object", pos_);
        } else {
          syntax_error("expected `,` or `]`", "EOF while parsing a list", pos_);
        }
        break;
    }
    if (failed()) syntax_failed_ = true;
  }
  if (failed()) tok_ = Token{Kind::End, prev_end_, prev_end_};
}

const Reader::Token& Reader::cur_keeping(size_t keep) {
  keep_ = keep;
  const Token& t = cur();
  keep_ = SIZE_MAX;
  return t;
}

void Reader::lex_close(Kind kind) {
  size_t start = pos_++;
  --depth_;
  expect_ = Expect::Next;
  set_token(kind, start);
}

void Reader::lex_key() {
  if (peek() != '"') {
    syntax_error("key must be a string", "EOF while parsing an object", pos_);
    return;
  }
  size_t start = pos_;
  if (!lex_string()) return;
  set_token(Kind::Key, start);
  expect_ = Expect::Colon;
}

void Reader::lex_value() {
  size_t start = pos_;
  switch (peek()) {
    case '{':
    case '[': {
      bool object = peek() == '{';
      ++pos_;
      if (depth_ == MAX_DEPTH) {
        fail_at("recursion limit exceeded", pos_);
        return;
      }
      in_object_[static_cast<size_t>(depth_++)] = object;
      expect_ = object ? Expect::FirstMember : Expect::FirstElement;
      set_token(object ? Kind::StartObject : Kind::StartArray, start);
      return;
    }
    case '"':
      if (!lex_string()) return;
      set_token(Kind::String, start);
      break;
    case 'n':
      if (!lex_literal("null", Kind::Null)) return;
      break;
    case 't':
      if (!lex_literal("true", Kind::True)) return;
      break;
    case 'f':
      if (!lex_literal("false", Kind::False)) return;
      break;
    default:
      if (!lex_number()) return;
      set_token(Kind::Number, start);
      break;
  }
  expect_ = Expect::Next;
}

bool Reader::lex_literal(std::string_view word, Kind kind) {
  fill(word.size(), pos_);
  size_t start = pos_++;
  for (char c : word.substr(1)) {
    if (peek() != c) return syntax_error("expected value", "EOF while parsing a value", pos_);
    ++pos_;
  }
  set_token(kind, start);
  return true;
}

// Numbers follow JSON's grammar. A number too large for a double (a very long integer part,
// or an exponent past the double range) is refused, as RapidJSON's strict parser refuses
// it: the rare numbers that could be (more than 19 integer digits, or an exponent) are
// handed to RapidJSON itself, so that the limit is exactly its own.
bool Reader::lex_number() {
  const size_t start = pos_;
  if (source_) {
    // The whole number and the byte after it held: the checks below, and RapidJSON's own
    // read, look no further.
    size_t n = pos_;
    for (;;) {
      while (n < end() && is_number_byte(*at(n))) ++n;
      if (n < end() || exhausted()) break;
      pull(n - pos_ + 1, start);
    }
  }
  if (peek() == '-') ++pos_;
  size_t digits_start = pos_;
  if (peek() == '0') {
    ++pos_;
  } else if (peek() >= '1' && peek() <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return syntax_error("expected value", "EOF while parsing a value", pos_);
  }
  bool checked_by_rapidjson = pos_ - digits_start > 19;
  if (!checked_by_rapidjson && peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return syntax_error(INVALID_NUMBER, INVALID_NUMBER, pos_);
    while (is_digit(peek())) ++pos_;
  }
  if (checked_by_rapidjson || peek() == 'e' || peek() == 'E') {
    DocStream s{at(start), at(start), at(end())};
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag>(s, handler);
    if (result.IsError()) return syntax_error(INVALID_NUMBER, INVALID_NUMBER, start + result.Offset());
    pos_ = start + s.Tell();
  }
  return true;
}

void Reader::copy_string_so_far(size_t content) {
  if (copied_) return;
  copied_ = true;
  take_text(at(content), pos_ - content);
}

void Reader::take_text(const char* p, size_t n) {
  str_len_ += n;
  if (str_text_.size() < keep_) str_text_.append(p, std::min(n, keep_ - str_text_.size()));
}

// Checks and decodes a string at pos_ (its opening quote). The decoded text is read in
// place, unless an escape was met or the string's bytes are not all held at once: then it
// is copied to str_text_ (its first keep_ bytes) as it is checked.
bool Reader::lex_string() {
  const size_t content = ++pos_;
  copied_ = false;
  str_text_.clear();
  str_len_ = 0;
  bool lone_trailing = false;
  for (;;) {
    // Plain ASCII: the common case, copied (when copying) a run at a time.
    size_t run = pos_;
    pos_ += plain_run(at(pos_), at(end()));
    if (copied_) take_text(at(run), pos_ - run);
    if (pos_ == end() && !exhausted()) {
      copy_string_so_far(content);
      pull(1, pos_);
      continue;
    }
    auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c == '\\') {
      copy_string_so_far(content);
      const size_t escape = pos_;
      fill(LONGEST_ESCAPE, escape);
      ++pos_;
      char e = peek();
      if (char plain = simple_escape(e)) {
        ++pos_;
        take_text(&plain, 1);
        continue;
      }
      if (e != 'u') return syntax_error(INVALID_ESCAPE, INVALID_ESCAPE, escape);
      ++pos_;
      auto hex4 = [&](uint32_t& cp) {
        cp = 0;
        for (int i = 0; i < 4; ++i) {
          int d = hex_digit(peek());
          if (d < 0) return syntax_error(INVALID_ESCAPE, INVALID_ESCAPE, escape);
          cp = cp << 4 | static_cast<uint32_t>(d);
          ++pos_;
        }
        return true;
      };
      uint32_t cp = 0;
      if (!hex4(cp)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (peek() != '\\') return syntax_error(LONE_SURROGATE, LONE_SURROGATE, escape);
        ++pos_;
        if (peek() != 'u') return syntax_error(LONE_SURROGATE, LONE_SURROGATE, escape);
        ++pos_;
        uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return syntax_error(LONE_SURROGATE, LONE_SURROGATE, escape);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        // Not a character; refused once the rest of the string has been checked.
        lone_trailing = true;
        continue;
      }
      TextOut out{this};
      rapidjson::UTF8<>::Encode(out, cp);
      continue;
    }
    if (c < 0x20) {
      // A NUL byte reads as the end of the text, as everywhere else in the lexer.
      if (c == 0) return syntax_error("EOF while parsing a string", "EOF while parsing a string", pos_);
      return syntax_error(INVALID_ESCAPE, INVALID_ESCAPE, pos_);
    }
    // One multi-byte character: well-formed UTF-8 only (no overlong forms, surrogates or
    // code points past U+10FFFF).
    if (end() - pos_ < LONGEST_UTF8 && !exhausted()) {
      copy_string_so_far(content);
      fill(LONGEST_UTF8, pos_);
    }
    DocStream in{at(pos_), at(pos_), at(end())};
    TextOut out{copied_ ? this : nullptr};
    if (!rapidjson::UTF8<>::Validate(in, out)) {
      return syntax_error("invalid unicode code point or control character in string",
                          "invalid unicode code point or control character in string", pos_);
    }
    pos_ += in.Tell();
  }
  if (!copied_) str_len_ = pos_ - 1 - content;
  if (lone_trailing) return fail_at(std::string(LONE_SURROGATE), pos_);
  return true;
}

std::string_view Reader::cur_text() const {
  if (tok_.kind == Kind::Number) return std::string_view(at(tok_.start), tok_.end - tok_.start);
  if (copied_) return str_text_;
  return std::string_view(at(tok_.start + 1), tok_.end - tok_.start - 2);
}

std::string Reader::describe_current() {
  switch (cur().kind) {
    case Kind::Null: return "null";
    case Kind::False: return "boolean `false`";
    case Kind::True: return "boolean `true`";
    case Kind::Number: {
      std::string_view t = cur_text();
      bool fractional = has_fraction_or_exponent(t);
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
  advance();
  return fail("invalid type: " + got + ", expected " + std::string(expected));
}

bool Reader::read_unsigned(uint64_t max, std::string_view type_name, uint64_t& out) {
  if (failed()) return false;
  if (cur().kind != Kind::Number) return type_error(type_name);
  std::string_view t = cur_text();
  if (has_fraction_or_exponent(t)) return type_error(type_name);
  advance();
  bool negative = !t.empty() && t[0] == '-';
  uint64_t v = 0;
  bool overflow = false;
  for (char c : negative ? t.substr(1) : t) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10)
      overflow = true;
    else
      v = v * 10 + d;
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
  if (has_fraction_or_exponent(t)) return type_error("i64");
  advance();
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
  advance();
  return true;
}

bool Reader::string(std::string& out) { return string(out, std::string::npos); }

bool Reader::string(std::string& out, size_t max_bytes) {
  if (failed()) return false;
  // A longer text is only counted.
  if (cur_keeping(max_bytes).kind != Kind::String) return type_error("a string");
  if (str_len_ > max_bytes) {
    return fail("invalid length: a text of " + std::to_string(str_len_) + " bytes, expected at most " +
                std::to_string(max_bytes));
  }
  out.assign(cur_text());
  advance();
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
  advance();
  return true;
}

bool Reader::array(const std::function<bool()>& element) {
  if (failed()) return false;
  if (cur().kind != Kind::StartArray) return type_error("a sequence");
  advance();
  while (cur().kind != Kind::EndArray) {
    if (cur().kind == Kind::End) return fail("EOF while parsing a list");
    if (!element()) return fail("invalid array element");
  }
  advance();
  return true;
}

bool Reader::object(std::string_view what, std::initializer_list<Field> fields,
                    const std::function<bool(size_t)>& member) {
  if (failed()) return false;
  if (cur().kind != Kind::StartObject) return type_error(what);
  advance();
  std::vector<bool> seen(fields.size(), false);
  // A key longer than every field name is only counted.
  size_t longest = 0;
  for (const Field& f : fields) longest = std::max(longest, f.name.size());
  while (cur_keeping(longest + 1).kind == Kind::Key) {
    // Valid until the next token is lexed: compared and, for a duplicate, named first.
    std::string_view key = cur_text();
    advance();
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
    if (seen[i]) {
      failed_member_ = key;
      return fail("duplicate field `" + std::string(key) + "`");
    }
    seen[i] = true;
    if (!member(i)) return fail("invalid member");
  }
  if (cur().kind != Kind::EndObject) return fail("EOF while parsing an object");
  advance();
  size_t i = 0;
  for (const Field& f : fields) {
    if (f.required && !seen[i]) {
      failed_member_ = f.name;
      return fail("missing field `" + std::string(f.name) + "`");
    }
    ++i;
  }
  return true;
}

bool Reader::map(std::string_view what, const std::function<bool(const std::string&)>& member) {
  if (failed()) return false;
  if (cur().kind != Kind::StartObject) return type_error(what);
  advance();
  std::set<std::string, std::less<>> keys;
  while (cur().kind == Kind::Key) {
    std::string key(cur_text());
    advance();
    if (!keys.insert(key).second) {
      failed_member_ = key;
      return fail("duplicate field `" + key + "`");
    }
    if (!member(key)) return fail("invalid member");
  }
  if (cur().kind != Kind::EndObject) return fail("EOF while parsing an object");
  advance();
  return true;
}

bool Reader::skip() {
  if (failed()) return false;
  int depth = 0;
  do {
    // Nothing of a skipped string is kept.
    switch (cur_keeping(0).kind) {
      case Kind::StartObject:
      case Kind::StartArray: ++depth; break;
      case Kind::EndObject:
      case Kind::EndArray: --depth; break;
      case Kind::End: return fail("EOF while parsing a value");
      default: break;
    }
    advance();
  } while (depth > 0);
  return true;
}

bool Reader::finish() {
  if (failed()) return false;
  if (cur().kind != Kind::End) return fail("trailing characters");
  for (pos_ = root_end_;; ++pos_) {
    if (pos_ == end()) {
      if (exhausted()) break;
      pull(1, pos_);
      if (pos_ == end()) break;
    }
    if (!is_space(*at(pos_))) {
      syntax_failed_ = true;
      return fail_at("trailing characters", pos_ + 1);
    }
  }
  return true;
}

std::optional<std::string> Reader::set_aside_failure() {
  if (!error_ || syntax_failed_) return std::nullopt;
  std::string message = std::move(*error_);
  error_.reset();
  failed_member_.clear();
  // A token asked for after the failure was never lexed.
  if (have_ && dead_) have_ = false;
  return message;
}

bool Reader::read_on(std::string_view key, const std::function<bool()>& member) {
  if (failed()) return false;
  for (;;) {
    const Token& t = cur_keeping(key.size() + 1);
    if (failed()) return false;
    if (t.kind == Kind::End) return true;
    if (t.kind == Kind::Key && depth_ == 1 && str_len_ == key.size() && cur_text() == key) {
      advance();
      if (!member()) return fail("invalid member");
      continue;
    }
    advance();
  }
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
