/*
 * Prefixes error messages in place and turns in-flight exceptions into error values.
 */
#include "core/base/error.h"

#include <exception>

namespace tavlo {

// The copy is a temporary, so this picks the && overload instead of recursing.
Error Error::with_prefix(std::string_view prefix) const& { return Error(*this).with_prefix(prefix); }

Error Error::with_prefix(std::string_view prefix) && {
  message.insert(0, prefix);
  return std::move(*this);
}

Error caught_exception() {
  try {
    // With no exception being handled, this calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return Error::internal(e.what());
  } catch (...) {
    return Error::internal("unknown exception");
  }
}

}  // namespace tavlo
