// URL building and the Content-Range check: pure text functions that send nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// text with every trailing "/" removed (all slashes give "").
std::string_view strip_trailing_slashes(std::string_view text);

// Percent-encodes one path segment byte by byte: A-Z a-z 0-9 - . _ ~ stay, every other
// byte becomes "%" and two uppercase hex digits.
std::string encode_segment(std::string_view segment);

// The request URL of a relative object path on a base: the path's non-empty "/"-separated
// pieces, each encoded, joined with "/" after the base's path + "/"; the base's query or
// fragment, if any ("?token=..."), stays at the end.
std::string url_for(std::string_view base, std::string_view path);

// The bases of a base list: the pieces between white space and ";" (neither occurs unescaped
// in a URL), in order, each without trailing "/", empty pieces and repeats dropped.
std::vector<std::string> split_base_list(std::string_view list);

// The content base URL derived from a base URL and the manifest's reference: a full
// http(s) URL replaces the base, "/..." keeps only the base's origin, anything else is
// appended to the base; the result's path never ends in "/" (unless it is an origin-only
// base). The base's query or fragment stays at the end, except where a full URL replaces it.
std::string resolve_base(std::string_view base, std::string_view reference);

// text with the user information of every URL in it (the "user:password" of
// "https://user:password@host/...") replaced by "***", for texts that are written down.
std::string hide_url_credentials(std::string_view text);

// True when a 206 answer's Content-Range describes exactly the bytes [start, end).
// header is the value as received, absent when the answer had none.
bool content_range_matches(std::optional<std::string_view> header, uint64_t start, uint64_t end);

}  // namespace tavlo
