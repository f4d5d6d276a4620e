// A strict pull reader for the program's JSON documents (manifest, launcher descriptor,
// state file). RapidJSON's SAX reader checks the syntax and turns the text into a flat
// token list; the typed readers below then walk that list.
//
// Rules shared by every document: members in any order; unknown members skipped whatever
// their type; a member given twice is "duplicate field `x`"; a required member missing is
// "missing field `x`"; integers are plain decimal digits within their type's range (no
// fraction, exponent, sign or overflow); strings are valid UTF-8; nesting deeper than 128
// levels is refused; only white space may follow the value ("trailing characters"). Every
// message ends in " at line {line} column {column}".
//
// Use: call the typed readers in document order. The first failure is kept; after it every
// call returns false, so a record reader can simply return on false and report error().
#pragma once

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
  // Reads a string that must be one of variants; index is its position in the list.
  bool variant(std::initializer_list<std::string_view> variants, size_t& index);
  // True (and consumed) when the next value is null.
  bool take_null();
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
  bool object(std::string_view what, std::initializer_list<Field> fields,
              const std::function<bool(size_t)>& member);
  // Reads an object as a map: member(key) for every member, keys in document order;
  // a key seen twice fails with "duplicate field".
  bool map(std::string_view what, const std::function<bool(const std::string&)>& member);
  // Skips one value of any type.
  bool skip();
  // After the top-level value: only white space may remain.
  bool finish();
  // Starts over at the beginning of the document, to read it again as another record
  // without tokenizing it twice. Only meaningful while nothing has failed.
  void rewind() { pos_ = 0; }

  // Records a failure at the current position (the first failure wins); returns false.
  bool fail(const std::string& message);
  bool failed() const { return error_.has_value(); }
  // The message, ending in " at line {line} column {column}".
  const std::string& error() const { return *error_; }

 private:
  friend struct Tokenizer;
  enum class Kind : uint8_t { Null, False, True, Number, String, Key, StartObject, EndObject, StartArray, EndArray, End };
  struct Token {
    Kind kind;
    uint32_t len;   // text length (strings, keys, numbers)
    size_t text;    // offset into arena_
    size_t end;     // byte offset in the document just after the token
  };

  const Token& cur() const { return tokens_[pos_]; }
  std::string_view cur_text() const { return std::string_view(arena_).substr(cur().text, cur().len); }
  bool type_error(std::string_view expected);
  bool fail_at(const std::string& message, size_t offset);
  std::string describe_current() const;
  bool read_unsigned(uint64_t max, std::string_view type_name, uint64_t& out);

  std::string_view text_;
  std::vector<Token> tokens_;
  std::string arena_;
  size_t pos_ = 0;
  size_t root_end_ = 0;
  std::optional<std::string> error_;
};

// Writes s as a JSON string literal: quotation mark, backslash and control characters
// escaped (\b \f \n \r \t, others as \u00xx); everything else as it is.
void append_string(std::string& out, std::string_view s);

}  // namespace tavlo::json
