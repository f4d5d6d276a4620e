// The error record of every HTTP request, with its five kinds and their fixed texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/platform/io_error.h"

namespace tavlo {

// get_all holds at most this many bytes of a body.
constexpr uint64_t FETCH_LIMIT = 16777216;
// The excerpt of an error response's body keeps at most this many bytes.
constexpr uint64_t ERROR_BODY_LIMIT = 2048;

struct FetchError {
  // The order is part of the contract: DownloadResult numbers its own kinds on from it.
  enum class Kind : uint8_t { Status, Transport, BadContentRange, EmptyRange, TooLarge };

  Kind kind = Kind::Transport;
  // The request URL as url_for built it, never the target of a redirect.
  std::string url;
  uint16_t status = 0;                // Status
  std::string body;                   // Status: trimmed excerpt of the error body, "" when empty
  IoError error;                      // Transport
  std::optional<std::string> header;  // BadContentRange: Content-Range as received, absent when missing
  uint64_t start = 0;                 // BadContentRange, EmptyRange
  uint64_t last = 0;                  // BadContentRange: inclusive last byte asked for
  uint64_t end = 0;                   // EmptyRange: exclusive end asked for
  uint64_t limit = 0;                 // TooLarge

  static FetchError status_error(uint16_t status, std::string url, std::string body);
  static FetchError transport(IoError error, std::string url);
  static FetchError bad_content_range(std::optional<std::string> header, std::string url, uint64_t start,
                                      uint64_t last);
  static FetchError empty_range(std::string url, uint64_t start, uint64_t end);
  static FetchError too_large(std::string url, uint64_t limit);

  std::string text() const;
  // The error record: Network, with text().
  Error as_error() const;
};

// Whether a failed request says the server is not serving right now: the connection failed
// (Transport), the server failed (5xx), or it lacks the object (404: a mirror that lags).
// The next base of a base list is then worth a try.
bool blames_base(const FetchError& e);

}  // namespace tavlo
