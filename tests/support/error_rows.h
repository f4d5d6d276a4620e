// Table rows for tests of error records: the record a call made, and the kind and the
// message it must carry.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/error.h"

namespace tavlo::testing {

struct ErrorRow {
  const char* name;  // the edge the row covers
  Error got;
  ErrorKind kind;
  std::string message;
};

inline void expect_rows(const std::vector<ErrorRow>& rows) {
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got.kind, row.kind);
    EXPECT_EQ(row.got.message, row.message);
  }
}

}  // namespace tavlo::testing
