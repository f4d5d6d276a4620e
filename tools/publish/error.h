// The error record of the publishing side: one message that names what went wrong and where.
#pragma once

#include <string>

namespace tavlo::publish {

struct PublishError {
  std::string message;
  const std::string& text() const { return message; }
};

}  // namespace tavlo::publish
