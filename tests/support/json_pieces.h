// A document held in memory, handed to the JSON reader as a stream in pieces of a chosen
// size, so that tests and fuzzers can check that a streamed read gives what a whole one does.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/json/json_reader.h"

namespace tavlo::testing {

class JsonPieces final : public json::Source {
 public:
  JsonPieces(std::string_view text, size_t piece) : text_(text), piece_(std::max<size_t>(piece, 1)) {}
  size_t read(char* out, size_t room) override {
    size_t n = std::min({room, piece_, text_.size() - at_});
    std::memcpy(out, text_.data() + at_, n);
    at_ += n;
    return n;
  }
  // How much of the document has been asked for.
  size_t handed_over() const { return at_; }

 private:
  std::string_view text_;
  size_t piece_;
  size_t at_ = 0;
};

}  // namespace tavlo::testing
