/*
 * Tries a request on one base after another, starting at current_, and remembers where it ended so
 * that the next request starts there. The single-object call is a one-path case of the group call,
 * which discards a base's partial results before moving on.
 */
#include "core/net/base_list.h"

#include <optional>
#include <utility>

namespace tavlo {

BaseList::BaseList(const std::vector<std::string>& bases, FetchTimeouts timeouts, FetchStop stop)
    : stop_(std::move(stop)) {
  fetchers_.reserve(bases.empty() ? 1 : bases.size());
  for (const std::string& b : bases) fetchers_.emplace_back(b, timeouts, stop_);
  // Keeps the list non-empty, which the modulo and the final error in get_all_from_one rely on.
  if (fetchers_.empty()) fetchers_.emplace_back("", timeouts, stop_);
}

Result<std::string, FetchError> BaseList::get_all(std::string_view path) {
  auto got = get_all_from_one({std::string(path)});
  if (!got) return err(std::move(got.error().second));
  return std::move(got->front());
}

Result<std::vector<std::string>, std::pair<size_t, FetchError>> BaseList::get_all_at(
    size_t i, const std::vector<std::string>& paths) {
  std::vector<std::string> objects;
  for (size_t p = 0; p < paths.size(); ++p) {
    auto got = fetchers_[i].get_all(paths[p]);
    if (!got) return err(std::make_pair(p, std::move(got).error()));
    objects.push_back(std::move(got).value());
  }
  return objects;
}

Result<std::vector<std::string>, std::pair<size_t, FetchError>> BaseList::get_all_from_one(
    const std::vector<std::string>& paths) {
  std::optional<std::pair<size_t, FetchError>> first;
  for (size_t k = 0; k < fetchers_.size(); ++k) {
    // Wraps around: with three bases and current_ 2, the order is 2, 0, 1.
    const size_t i = (current_ + k) % fetchers_.size();
    auto got = get_all_at(i, paths);
    // A failure that is not the base's fault also ends the search and settles on this base.
    if (got || !blames_base(got.error().second) || stopped()) {
      current_ = i;
      return got;
    }
    if (!first) first = std::move(got).error();
  }
  // Always set here: each pass that did not return left an error.
  return err(std::move(*first));
}

std::vector<std::string> BaseList::bases() const {
  std::vector<std::string> out;
  out.reserve(fetchers_.size());
  for (const Fetcher& f : fetchers_) out.push_back(f.base());
  return out;
}

}  // namespace tavlo
