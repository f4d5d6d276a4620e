// Starting a thread without a throw: a thread that cannot be started is an error value the
// caller reports or works around (fewer workers, a flush on the caller's thread).
#pragma once

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/result.h"

namespace tavlo {

// Why spawn_guarded started no thread.
struct ThreadStartError {
  enum class Kind {
    Refused,  // the system would not create the thread (std::system_error)
    Other,    // any other exception, such as a body that could not be copied
  };
  Kind kind = Kind::Other;
  std::string what;  // the exception's what()
};

// Starts a thread running body. On an error no thread runs and the body was never called.
template <class F>
Result<std::thread, ThreadStartError> spawn_guarded(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return err(ThreadStartError{ThreadStartError::Kind::Refused, e.what()});
  } catch (const std::exception& e) {
    return err(ThreadStartError{ThreadStartError::Kind::Other, e.what()});
  }
}

}  // namespace tavlo
