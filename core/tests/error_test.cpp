// The error record: the kind each typed error turns into where it goes up as text, a prefix
// written in front that keeps the kind, and the record of a caught exception.
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/error_rows.h"
#include "core/manifest/manifest.h"
#include "core/net/fetch_error.h"
#include "core/platform/io_error.h"

namespace tavlo {
namespace {

TEST(Error, TypedErrorsKeepTheirTextAndGetTheirKind) {
  ManifestError json;
  json.kind = ManifestError::Kind::Json;
  json.message = "missing field `files` at line 1 column 2";
  ManifestError unreadable;
  unreadable.kind = ManifestError::Kind::Io;
  unreadable.message = "invalid gzip data";
  const FetchError missing = FetchError::status_error(404, "https://cdn/manifest.json.gz", "");
  testing::expect_rows({
      // The platform's categories: only a full disk has a kind of its own.
      {"os error", IoError::from_os(5, "Access is denied.", false, false).as_error(), ErrorKind::Io,
       "Access is denied. (os error 5)"},
      {"not found is still I/O", IoError::from_os(2, "No such file", true, false).as_error(), ErrorKind::Io,
       "No such file (os error 2)"},
      {"disk full", IoError::from_os(28, "No space left on device", false, true).as_error(), ErrorKind::NoSpace,
       "No space left on device (os error 28)"},
      {"program's own", IoError::other("a folder stands there").as_error(), ErrorKind::Io, "a folder stands there"},
      // Every failed request is the network's, a 404 of a lagging mirror included.
      {"HTTP status", missing.as_error(), ErrorKind::Network, missing.text()},
      // A manifest that cannot be read is I/O; one that breaks a rule is invalid.
      {"manifest JSON", json.as_error(), ErrorKind::Invalid, json.text()},
      {"manifest I/O", unreadable.as_error(), ErrorKind::Io, "manifest I/O error: invalid gzip data"},
  });
}

TEST(Error, PrefixGoesInFrontAndTheKindStays) {
  const Error cause = Error::no_space("disk full");
  const Error told = cause.with_prefix("cannot write a.pak: ");
  EXPECT_EQ(told.kind, ErrorKind::NoSpace);
  EXPECT_EQ(told.message, "cannot write a.pak: disk full");
  EXPECT_EQ(cause.message, "disk full");  // a copy: the cause is as it was
  // On the way up, each level adds its own in front of the one below.
  Error moved = Error::network("HTTP 404").with_prefix("block sums: ").with_prefix("rebuild: ");
  EXPECT_EQ(moved.kind, ErrorKind::Network);
  EXPECT_EQ(moved.message, "rebuild: block sums: HTTP 404");
  EXPECT_EQ(Error::quiet().with_prefix("x: ").kind, ErrorKind::Quiet);
}

TEST(Error, CaughtExceptionIsInternalWithItsWhat) {
  struct Case {
    const char* name;
    void (*thrower)();
    std::string message;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("broken"); }, "broken"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error caught;
    try {
      c.thrower();
    } catch (...) {
      caught = caught_exception();
    }
    EXPECT_EQ(caught.kind, ErrorKind::Internal);
    EXPECT_EQ(caught.message, c.message);
  }
}

}  // namespace
}  // namespace tavlo
