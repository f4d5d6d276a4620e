// The error record of the program: the kind of failure, for the callers that branch on it,
// and the message that names it. A message grows a prefix on its way up (the file or the step
// it concerns); the kind stays. The typed errors below it (IoError, FetchError, ...) keep
// the fields their own callers look at and turn into this record where they go up as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavlo {

enum class ErrorKind : uint8_t {
  Invalid,   // what was read or fetched fails its checks: a malformed document, a wrong signature
  Io,        // the disk, the folder or the system would not do it
  NoSpace,   // the disk lacks the space asked for
  Network,   // a request failed, or no server had a usable answer
  TooOld,    // a manifest older than the release the folder accepted
  InUse,     // another process holds the install folder
  Internal,  // a fault of the program or its build: an exception, a refused thread, an unusable built-in key
  Quiet,     // nothing to report: the user stopped it, or another window took over
};

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;

  static Error invalid(std::string message) { return {ErrorKind::Invalid, std::move(message)}; }
  static Error io(std::string message) { return {ErrorKind::Io, std::move(message)}; }
  static Error no_space(std::string message) { return {ErrorKind::NoSpace, std::move(message)}; }
  static Error network(std::string message) { return {ErrorKind::Network, std::move(message)}; }
  static Error too_old(std::string message) { return {ErrorKind::TooOld, std::move(message)}; }
  static Error in_use(std::string message) { return {ErrorKind::InUse, std::move(message)}; }
  static Error internal(std::string message) { return {ErrorKind::Internal, std::move(message)}; }
  // An ending without words: the caller stops and shows nothing.
  static Error quiet() { return {ErrorKind::Quiet, {}}; }

  // The same error with prefix written in front of its message.
  Error with_prefix(std::string_view prefix) const &;
  Error with_prefix(std::string_view prefix) &&;
};

// The record of the exception being handled: Internal, with the what() of a std::exception or
// "unknown exception" for anything else. Only valid inside a catch block.
Error caught_exception();

}  // namespace tavlo
