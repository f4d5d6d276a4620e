/*
 * Words a failed thread start, keeping a refusal apart from any other error.
 */
#include "core/engine/run_thread.h"

#include "core/engine/texts.h"

namespace tavlo {

std::string thread_start_text(const ThreadStartError& e) {
  if (e.kind == ThreadStartError::Kind::Refused) return texts::thread_refused(e.what);
  return texts::internal_error(e.what);
}

}  // namespace tavlo
