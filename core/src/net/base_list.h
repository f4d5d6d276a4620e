// Whole objects from an ordered list of bases that serve the same content (mirrors): a
// request goes to the base that answered last (the first one to begin with) and moves on
// through the others, in order, while they fail in a way the base is to blame for
// (blames_base).
//
// Threads: like a Fetcher, one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/fetch_error.h"
#include "net/fetcher.h"

namespace tavlo {

class BaseList {
 public:
  // bases: at least one (an empty list holds the one base "").
  explicit BaseList(const std::vector<std::string>& bases, FetchTimeouts timeouts = {});

  // get_all on the bases in turn, from the one that answered last. When none answers, the
  // error of the first one tried.
  Result<std::string, FetchError> get_all(std::string_view path);

  // The base that answered last (the first before any answer).
  const std::string& base() const { return fetchers_[current_].base(); }
  // Every base, in the list's order, without trailing "/".
  std::vector<std::string> bases() const;

 private:
  std::vector<Fetcher> fetchers_;
  size_t current_ = 0;
};

}  // namespace tavlo
