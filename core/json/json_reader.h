// A strict pull reader for the program's JSON documents (manifest, launcher descriptor,
// state file). A small lexer walks the text and hands out one token at a time as the typed
// readers below ask for it; skipped values are checked as they are walked and never stored,
// so memory follows the records kept, not the size of the document. The text is either
// whole in memory or pulled from a Source piece by piece as reading goes on; then only the
// bytes around the current token are held (a string's text is kept as far as its reader
// needs it), and both give the same results and the same messages.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::json {

// Where a streamed document comes from.
class Source {
 public:
  virtual ~Source() = default;
  // Copies the next bytes of the document to out, at most room (> 0) of them; 0 only once
  // the document has ended.
  virtual size_t read(char* out, size_t room) = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text);
  // Reads the document that source hands over; source must outlive the reader.
  explicit Reader(Source& source);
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
  // True when the next value is an array (an object); nothing is consumed.
  bool next_is_array() { return !failed() && cur().kind == Kind::StartArray; }
  bool next_is_object() { return !failed() && cur().kind == Kind::StartObject; }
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
  // without building the reader again. Only meaningful while nothing has failed, and only
  // for a document held in memory.
  void rewind();

  // Records a failure at the current position (the first failure wins); returns false.
  bool fail(const std::string& message);
  bool failed() const { return error_.has_value(); }
  // The message, ending in " at line {line} column {column}".
  const std::string& error() const { return *error_; }
  // The member that a "duplicate field" or "missing field" failure names; empty for any
  // other failure.
  const std::string& failed_member() const { return failed_member_; }

  // Sets aside a failure that a record's rules raised (a type, a value, a duplicate or
  // missing member, or a caller's own fail()) and returns its message: the text itself was
  // fine so far, and reading may go on from where it stopped, to find what lies further on.
  // A failure of the text itself (a syntax error, nesting too deep, trailing characters)
  // cannot be set aside: nullopt, and the failure stays.
  std::optional<std::string> set_aside_failure();
  // Reads on from wherever the reader stands to the end of the top-level value, checking the
  // text as skip() does, and calls member(), positioned before its value, for every member
  // of the top-level object named key that is met on the way (member reads exactly one value).
  bool read_on(std::string_view key, const std::function<bool()>& member);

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

  struct TextOut;

  // The next token, lexed on first use; an End token once something has failed.
  const Token& cur() {
    if (!have_) lex();
    return tok_;
  }
  // The next token, a string among them lexed keeping at most keep bytes of its text.
  const Token& cur_keeping(size_t keep);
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
  bool syntax_error(std::string_view message, std::string_view message_at_end, size_t offset);

  // The bytes held: offsets are the document's own, text_[0] is at base_.
  size_t end() const { return base_ + text_.size(); }
  const char* at(size_t offset) const { return text_.data() + (offset - base_); }
  char peek() const { return pos_ < end() ? *at(pos_) : '\0'; }
  // Whether every byte of the document has been handed over.
  bool exhausted() const { return source_ == nullptr || source_done_; }
  // Makes n bytes from pos_ readable (fewer only at the end of the document); the bytes
  // before keep_from may be dropped.
  void fill(size_t n, size_t keep_from) {
    if (end() - pos_ < n && !exhausted()) pull(n, keep_from);
  }
  void pull(size_t n, size_t keep_from);
  void drop_before(size_t offset);
  // The current string's text so far goes to str_text_ (once): its bytes are about to go.
  void copy_string_so_far(size_t content);
  void take_text(const char* p, size_t n);
  std::pair<size_t, size_t> line_column(size_t offset) const;

  bool type_error(std::string_view expected);
  bool fail_at(const std::string& message, size_t offset);
  std::string describe_current();
  bool read_unsigned(uint64_t max, std::string_view type_name, uint64_t& out);

  std::string_view text_;
  size_t base_ = 0;      // document offset of text_[0]
  size_t pos_ = 0;       // lexer position
  size_t prev_end_ = 0;  // end of the last consumed token: where errors about it point
  size_t root_end_ = 0;  // end of the top-level value
  Token tok_{Kind::End, 0, 0};
  bool have_ = false;  // tok_ is lexed and not yet consumed
  bool dead_ = false;  // tok_ stands for nothing: it was asked for after a failure
  Expect expect_ = Expect::Root;
  int depth_ = 0;
  // Per open container, whether it is an object; index 0 is the outermost.
  std::bitset<MAX_DEPTH> in_object_;
  // The current string's or key's text when it is not read in place (it holds escapes, or
  // it was not whole in the bytes held): its first keep_ bytes. str_len_ is its length.
  std::string str_text_;
  size_t str_len_ = 0;
  bool copied_ = false;
  size_t keep_ = SIZE_MAX;

  // A streamed document: the window of bytes held, and where the line count stands at base_.
  Source* source_ = nullptr;
  bool source_done_ = false;
  std::unique_ptr<char[]> window_;
  size_t window_room_ = 0;
  size_t base_line_ = 1, base_line_start_ = 0;
  // The line and column of prev_end_, noted when the bytes around it were dropped.
  size_t noted_offset_ = SIZE_MAX, noted_line_ = 0, noted_column_ = 0;

  std::optional<std::string> error_;
  bool syntax_failed_ = false;
  std::string failed_member_;
};

// Writes s as a JSON string literal: quotation mark, backslash and control characters
// escaped (\b \f \n \r \t, others as \u00xx); everything else as it is.
void append_string(std::string& out, std::string_view s);

}  // namespace tavlo::json
