// The text side of the HTTP client: request URLs, the content base, the Content-Range
// check and the error texts. Nothing here touches the network.
#include <gtest/gtest.h>

#include "core/net/fetch_error.h"
#include "core/net/fetcher.h"
#include "core/net/url.h"

namespace tavlo {
namespace {

const std::string BASE = "https://cdn.example/tavlo";

TEST(UrlFor, SplitsEncodesAndJoins) {
  struct Case {
    std::string path, url;
  } cases[] = {
      {"data//maps/a b.dat", BASE + "/data/maps/a%20b.dat"},  // doubled slash dropped, space encoded
      {"/x/", BASE + "/x"},                                   // leading and trailing slashes vanish
      {"", BASE + "/"},                                       // empty path: base and one slash
      {"///", BASE + "/"},                                    // only slashes: the same
      {"caf\xC3\xA9.txt", BASE + "/caf%C3%A9.txt"},           // each UTF-8 byte, uppercase hex
      {"AZaz09-._~", BASE + "/AZaz09-._~"},                   // the unreserved bytes stay
      {"a\\b%c+d?e#f", BASE + "/a%5Cb%25c%2Bd%3Fe%23f"},      // backslash, %, +, ?, # are encoded
      {"..", BASE + "/.."},                                   // dots are plain bytes here
      {std::string("n\0l", 3), BASE + "/n%00l"},              // even a NUL byte
  };
  for (const auto& c : cases) EXPECT_EQ(url_for(BASE, c.path), c.url) << c.path;
}

// A base with a query (a signed CDN link, say): the object's path goes before it.
TEST(UrlFor, KeepsTheBaseQueryAtTheEnd) {
  struct Case {
    std::string base, url;
  } cases[] = {
      {BASE + "?token=abc", BASE + "/a/b.pak?token=abc"},
      {BASE + "/?token=abc&x=1", BASE + "/a/b.pak?token=abc&x=1"},  // the slash before "?" is the base's own
      {BASE + "#frag", BASE + "/a/b.pak#frag"},
      {BASE + "?t=/x/#f", BASE + "/a/b.pak?t=/x/#f"},  // slashes in the query are the query's
      {"https://cdn.example?t=1", "https://cdn.example/a/b.pak?t=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for(c.base, "a/b.pak"), c.url) << c.base;
}

TEST(Fetcher, StoresBaseWithoutTrailingSlashes) {
  EXPECT_EQ(Fetcher("https://cdn.example/tavlo///").base(), BASE);
  EXPECT_EQ(Fetcher("///").base(), "");
  EXPECT_EQ(Fetcher("https://cdn.example/tavlo///").url_for("a/b"), BASE + "/a/b");
}

TEST(ResolveBase, Cases) {
  struct Case {
    std::string base, reference, expected;
  } cases[] = {
      {BASE, "static", BASE + "/static"},                                     // relative: appended
      {BASE + "//", "static//", BASE + "/static"},                            // trailing slashes of both go
      {BASE, "/mirror/files/", "https://cdn.example/mirror/files"},           // absolute path: origin kept
      {BASE, "/", "https://cdn.example"},                                     // "/" alone: the origin
      {BASE, "///", "https://cdn.example"},                                   // tail of slashes only
      {"https://cdn.example", "/m", "https://cdn.example/m"},                 // base without a path
      {"cdn.example/tavlo", "/m", "cdn.example/m"},                           // no "://": up to first "/"
      {"cdn.example", "/m", "cdn.example/m"},                                 // no "://" and no "/"
      {BASE, "https://other.example/x/", "https://other.example/x"},          // full URL replaces base
      {BASE, "http://other.example", "http://other.example"},                 // plain http too
      {BASE, "HTTPS://other.example/x", BASE + "/HTTPS://other.example/x"},   // scheme match is exact
      {BASE, "", BASE},                                                       // empty reference
      {BASE + "/", " \t\n", BASE},                                            // all white space
      {BASE, "  static  ", BASE + "/static"},                                 // reference is trimmed
      {BASE, "\xE3\x80\x80static\xC2\xA0", BASE + "/static"},                 // Unicode white space too
      {" " + BASE, "static", " " + BASE + "/static"},                         // base is not trimmed
      {BASE + "?t=1", "static", BASE + "/static?t=1"},                        // the base's query stays last
      {BASE + "/?t=1", "/m/", "https://cdn.example/m?t=1"},                   // also after an absolute path
      {BASE + "?t=1", "", BASE + "?t=1"},                                     // and with no reference
      {BASE + "?t=1", "https://other.example/x", "https://other.example/x"},  // a full URL has its own
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_base(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
}

TEST(SplitBaseList, SeparatorsRepeatsAndSlashes) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"https://a.example/tavlo", {"https://a.example/tavlo"}},
      {"https://a/t https://b/t/", {"https://a/t", "https://b/t"}},
      {"https://a/t;https://b/t", {"https://a/t", "https://b/t"}},
      {" \thttps://a/t ;\n https://b/t;;\r\nhttps://c/t ", {"https://a/t", "https://b/t", "https://c/t"}},
      {"https://a/t https://a/t/ https://b/t", {"https://a/t", "https://b/t"}},  // repeats dropped
      {"https://b/t https://a/t", {"https://b/t", "https://a/t"}},               // order kept
      {"", {}},
      {" ; ", {}},
  };
  for (const auto& [list, want] : cases) EXPECT_EQ(split_base_list(list), want) << list;
}

TEST(BlamesBase, TransportServerErrorsAndMissingObjects) {
  const std::pair<FetchError, bool> cases[] = {
      {FetchError::transport(IoError::other("refused"), "u"), true},
      {FetchError::status_error(500, "u", ""), true},
      {FetchError::status_error(503, "u", ""), true},
      {FetchError::status_error(404, "u", ""), true},
      {FetchError::status_error(403, "u", ""), false},
      {FetchError::status_error(416, "u", ""), false},
      {FetchError::bad_content_range(std::nullopt, "u", 0, 9), false},
      {FetchError::too_large("u", 1), false},
  };
  for (const auto& [e, blamed] : cases) EXPECT_EQ(blames_base(e), blamed) << e.text();
}

TEST(ContentRange, AcceptsExactlyTheAskedRange) {
  struct Case {
    std::optional<std::string> header;
    bool accepted;
  } cases[] = {
      {"bytes 0-99/1000", true},        // the usual form
      {"bytes 0-99/*", true},           // unknown total
      {"BYTES 0-99", true},             // unit in any case, no total
      {"Bytes 0-99/1000", true},        // mixed case
      {" bytes  0 - 99 /1000 ", true},  // blanks around every part
      {"bytes\t0-99/1000", true},       // a tab separates too
      {"bytes\xC2\xA0"
       "0-99/1000",
       true},                                    // so does Unicode white space
      {"bytes +0-+99/1000", true},               // a leading plus is a number sign
      {"bytes 0-99/garbage", true},              // the total is not examined
      {"bytes=0-99/1000", false},                // no white space after the unit
      {"items 0-99/1000", false},                // another unit
      {"byte 0-99/1000", false},                 // unit of four characters
      {"bytess 0-99/1000", false},               // unit of six characters
      {"bytes 0-98/1000", false},                // last byte differs
      {"bytes 1-99/1000", false},                // first byte differs
      {"bytes 0-100/1000", false},               // one byte more
      {"bytes 099/1000", false},                 // no dash
      {"bytes -0-99/1000", false},               // a minus sign is no number
      {"bytes 0-9 9/1000", false},               // space inside a number
      {"bytes 0x0-99/1000", false},              // other characters
      {"bytes -99/1000", false},                 // empty first
      {"bytes 0-/1000", false},                  // empty last
      {"bytes 18446744073709551616-99", false},  // overflow
      {"bytes", false},                          // unit alone
      {"", false},                               // empty value
      {std::nullopt, false},                     // no header at all
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(content_range_matches(h, 0, 100), c.accepted) << (c.header ? *c.header : "<missing>");
  }
}

TEST(ContentRange, LargeOffsets) {
  EXPECT_TRUE(content_range_matches("bytes 18446744073709551614-18446744073709551614/*", 18446744073709551614ull,
                                    18446744073709551615ull));
  EXPECT_TRUE(content_range_matches("bytes 4294967296-4294967300/5000000000", 4294967296ull, 4294967301ull));
  EXPECT_FALSE(content_range_matches("bytes 0-4/5000000000", 4294967296ull, 4294967301ull));
}

TEST(FetchErrorText, EveryKind) {
  const std::string url = BASE + "/a%20b";
  struct Case {
    FetchError error;
    std::string text;
  } cases[] = {
      {FetchError::status_error(404, url, ""), "HTTP 404 for " + url + ": <no body>"},
      {FetchError::status_error(500, url, "oops"), "HTTP 500 for " + url + ": oops"},
      {FetchError::transport(IoError::other("Couldn't connect to server"), url),
       "transport error for " + url + ": Couldn't connect to server"},
      {FetchError::bad_content_range("bytes 0-98/1000", url, 0, 99),
       "bad Content-Range for " + url + ": asked for bytes=0-99, server said bytes 0-98/1000"},
      {FetchError::bad_content_range(std::nullopt, url, 5, 9),
       "bad Content-Range for " + url + ": asked for bytes=5-9, server said <missing header>"},
      {FetchError::bad_content_range(" x ", url, 0, 0),
       "bad Content-Range for " + url + ": asked for bytes=0-0, server said  x "},
      {FetchError::empty_range(url, 10, 10), "empty range 10..10 requested for " + url},
      {FetchError::empty_range(url, 18446744073709551615ull, 3),
       "empty range 18446744073709551615..3 requested for " + url},
      {FetchError::too_large(url, FETCH_LIMIT), "response from " + url + " exceeds the 16777216 byte limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(FetchErrorKind, OrderIsFixed) {
  // DownloadResult numbers its kinds on from these.
  EXPECT_EQ(static_cast<int>(FetchError::Kind::Status), 0);
  EXPECT_EQ(static_cast<int>(FetchError::Kind::Transport), 1);
  EXPECT_EQ(static_cast<int>(FetchError::Kind::BadContentRange), 2);
  EXPECT_EQ(static_cast<int>(FetchError::Kind::EmptyRange), 3);
  EXPECT_EQ(static_cast<int>(FetchError::Kind::TooLarge), 4);
}

TEST(GetRange, EmptyRangeFailsWithoutTheNetwork) {
  // Port 9 on a reserved address: any attempt to send would fail as Transport instead.
  Fetcher f("http://192.0.2.1:9/base");
  for (auto [start, end] : {std::pair<uint64_t, uint64_t>{10, 10}, {11, 10}, {0, 0}}) {
    auto r = f.get_range("p", start, end);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FetchError::Kind::EmptyRange);
    EXPECT_EQ(r.error().text(), "empty range " + std::to_string(start) + ".." + std::to_string(end) +
                                    " requested for http://192.0.2.1:9/base/p");
  }
}

}  // namespace
}  // namespace tavlo
