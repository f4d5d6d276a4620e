// A strict pull reader for the program's JSON documents (manifest, launcher descriptor,
// state file). A small lexer walks the text in memory and hands out one token at a time as
// the typed readers below ask for it; skipped values are checked as they are walked and
// never stored, so memory follows the records kept, not the size of the document.
//
// Rules shared by every document: members in any order; unknown members skipped whatever
// their type; a member given twice is "duplicate field `x`"; a required member missing is
// "missing field `x`"; integers are plain decimal digits within their type's range (no
// fraction, exponent, sign or overflow); strings are valid UTF-8; nesting deeper than 128
// levels is refused; only white space may follow the value ("trailing characters"). Every
// message ends in " at line {line} column {column}".
//
// Errors come in document order: the first problem met while reading is the one reported,
// whether a syntax error or a type, duplicate or missing member; text after it is not
// looked at. A document that reads through finish() is valid JSON from end to end.
//
// Use: call the typed readers in document order. The first failure is kept; after it every
// call returns false, so a record reader can simply return on false and report error().
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::json {

class Reader {
 public:
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  static constexpr int MAX_DEPTH = 128;

  bool u32(uint32_t& out);
  bool u64(uint64_t& out);
  bool i64(int64_t& out);
  bool boolean(bool& out);
  bool string(std::string& out);
  // A string of at most max_bytes bytes (after unescaping); a longer one fails before it is
  // copied, with "invalid length".
  bool string(std::string& out, size_t max_bytes);
  // Reads a string that must be one of variants; index is its position in the list.
  bool variant(std::initializer_list<std::string_view> variants, size_t& index);
  // True (and consumed) when the next value is null.
  bool take_null();
  // True when the next value is an array; nothing is consumed.
  bool next_is_array() { return !failed() && cur().kind == Kind::StartArray; }
  // Reads an array, calling element() once per element; element must read exactly one value.
  bool array(const std::function<bool()>& element);
  // Reads an object. For a member named in fields, calls member(index) positioned before its
  // value (member must read exactly one value); other members are skipped. A member seen
  // twice fails with "duplicate field". Then every field whose required flag is set must
  // have been seen, else "missing field". what names the record in type errors
  // (e.g. "struct Manifest").
  struct Field {
    std::string_view name;
    bool required;
  };
  bool object(std::string_view what, std::initializer_list<Field> fields, const std::function<bool(size_t)>& member);
  // Reads an object as a map: member(key) for every member, keys in document order;
  // a key seen twice fails with "duplicate field".
  bool map(std::string_view what, const std::function<bool(const std::string&)>& member);
  // Skips one value of any type.
  bool skip();
  // After the top-level value: only white space may remain.
  bool finish();
  // Starts over at the beginning of the document, to read it again as another record
  // without building the reader again. Only meaningful while nothing has failed.
  void rewind() {
    pos_ = prev_end_ = root_end_ = 0;
    have_ = false;
    expect_ = Expect::Root;
    depth_ = 0;
  }

  // Records a failure at the current position (the first failure wins); returns false.
  bool fail(const std::string& message);
  bool failed() const { return error_.has_value(); }
  // The message, ending in " at line {line} column {column}".
  const std::string& error() const { return *error_; }

 private:
  enum class Kind : uint8_t {
    Null,
    False,
    True,
    Number,
    String,
    Key,
    StartObject,
    EndObject,
    StartArray,
    EndArray,
    End
  };
  // What the lexer expects next: the root value, the first member or element of a
  // container, the colon after a key, or the separator after a value.
  enum class Expect : uint8_t { Root, FirstMember, FirstElement, Colon, Next };
  struct Token {
    Kind kind;
    size_t start;  // byte offset in the document where the token begins
    size_t end;    // byte offset just after it
  };

  // The next token, lexed on first use; an End token once something has failed.
  const Token& cur() {
    if (!have_) lex();
    return tok_;
  }
  std::string_view cur_text() const;
  // Consumes the current token.
  void advance() {
    prev_end_ = tok_.end;
    have_ = false;
  }
  void lex();
  void lex_value();
  void lex_key();
  bool lex_string();
  bool lex_number();
  bool lex_literal(std::string_view word, Kind kind);
  void lex_close(Kind kind);
  void set_token(Kind kind, size_t start) { tok_ = Token{kind, start, pos_}; }
  void skip_space();
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool syntax_error(std::string_view message, std::string_view message_at_end, size_t offset);

  bool type_error(std::string_view expected);
  bool fail_at(const std::string& message, size_t offset);
  std::string describe_current();
  bool read_unsigned(uint64_t max, std::string_view type_name, uint64_t& out);

  std::string_view text_;
  size_t pos_ = 0;       // lexer position in text_
  size_t prev_end_ = 0;  // end of the last consumed token: where errors about it point
  size_t root_end_ = 0;  // end of the top-level value
  Token tok_{Kind::End, 0, 0};
  bool have_ = false;  // tok_ is lexed and not yet consumed
  Expect expect_ = Expect::Root;
  int depth_ = 0;
  // Per open container, whether it is an object; index 0 is the outermost.
  std::bitset<MAX_DEPTH> in_object_;
  // The decoded text of the current string or key when it holds escapes; otherwise the
  // token's text is read from the document in place.
  std::string unescaped_;
  bool escaped_ = false;
  std::optional<std::string> error_;
};

// Writes s as a JSON string literal: quotation mark, backslash and control characters
// escaped (\b \f \n \r \t, others as \u00xx); everything else as it is.
void append_string(std::string& out, std::string_view s);

}  // namespace tavlo::json
