// Whole objects from an ordered list of bases that serve the same content (mirrors): a
// request goes to the base that answered last (the first one to begin with) and moves on
// through the others, in order, while they fail in a way the base is to blame for
// (blames_base).
//
// Threads: like a Fetcher, one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/net/fetch_error.h"
#include "core/net/fetcher.h"

namespace tavlo {

class BaseList {
 public:
  // bases: at least one (an empty list holds the one base ""). stop: given to every base's
  // Fetcher; once it says true, a failed request moves on to no other base.
  explicit BaseList(const std::vector<std::string>& bases, FetchTimeouts timeouts = {}, FetchStop stop = {});

  // get_all on the bases in turn, from the one that answered last. When none answers, the
  // error of the first one tried.
  Result<std::string, FetchError> get_all(std::string_view path);
  // Objects that only count together (a document and its signature), all from one base:
  // the bases in turn as for get_all, each asked for every path in order and passed over
  // when it fails one of them in a way it is to blame for. The error comes with the index
  // of the path that failed.
  Result<std::vector<std::string>, std::pair<size_t, FetchError>> get_all_from_one(
      const std::vector<std::string>& paths);

  // Whether the stop has been asked for: requests end at once, and their failures are no
  // base's fault.
  bool stopped() const { return stop_ && stop_(); }

  // How many bases the list holds.
  size_t size() const { return fetchers_.size(); }
  // Every path in order from base i alone (i < size()); the error comes with the index of
  // the path that failed. Does not change the base in use.
  Result<std::vector<std::string>, std::pair<size_t, FetchError>> get_all_at(size_t i,
                                                                             const std::vector<std::string>& paths);
  // Makes base i (i < size()) the one that answered last: later requests start there.
  void settle_on(size_t i) { current_ = i < fetchers_.size() ? i : current_; }

  // The base that answered last (the first before any answer).
  const std::string& base() const { return fetchers_[current_].base(); }
  // The base at i (i < size()), without trailing "/".
  const std::string& base_at(size_t i) const { return fetchers_[i].base(); }
  // Every base, in the list's order, without trailing "/".
  std::vector<std::string> bases() const;

 private:
  std::vector<Fetcher> fetchers_;
  FetchStop stop_;
  size_t current_ = 0;
};

}  // namespace tavlo
