/*
 * Sends each request through one Fetcher per base, with current_ carrying the starting point over
 * to the next request.
 */
#include "net/base_list.h"

#include <optional>

namespace tavlo {

BaseList::BaseList(const std::vector<std::string>& bases, FetchTimeouts timeouts) {
  fetchers_.reserve(bases.empty() ? 1 : bases.size());
  for (const std::string& b : bases) fetchers_.emplace_back(b, timeouts);
  if (fetchers_.empty()) fetchers_.emplace_back("", timeouts);
}

Result<std::string, FetchError> BaseList::get_all(std::string_view path) {
  std::optional<FetchError> first;
  for (size_t k = 0; k < fetchers_.size(); ++k) {
    // With three fetchers and current_ at 2, the order is 2, 0, 1.
    const size_t i = (current_ + k) % fetchers_.size();
    auto got = fetchers_[i].get_all(path);
    // An error not blamed on the base also ends the search and makes this base current.
    if (got || !blames_base(got.error())) {
      current_ = i;
      return got;
    }
    if (!first) first = std::move(got).error();
  }
  // first is set here, since the constructor leaves at least one fetcher to try.
  return err(std::move(*first));
}

std::vector<std::string> BaseList::bases() const {
  std::vector<std::string> out;
  out.reserve(fetchers_.size());
  for (const Fetcher& f : fetchers_) out.push_back(f.base());
  return out;
}

}  // namespace tavlo
