// The launcher descriptor: reading, writing and the two version forms.
#include "core/launcher/launcher_descriptor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavlo {
namespace {

TEST(ParseVersion, Table) {
  struct Row {
    const char* text;
    std::optional<Version> want;
  };
  const Row rows[] = {
      {"1.0.0", Version{1, 0, 0}},
      {"1.0", Version{1, 0, 0}},                       // missing patch reads 0
      {"2", Version{2, 0, 0}},                         // missing minor and patch
      {" 1 . 2 . 3 ", Version{1, 2, 3}},               // blanks around numbers and dots
      {"1.2.3.4", Version{1, 2, 3}},                   // fourth piece ignored
      {"1.2.3.x", Version{1, 2, 3}},                   // even when it is not a number
      {"+1.+2.+3", Version{1, 2, 3}},                  // leading plus allowed
      {"4294967295.0.0", Version{4294967295u, 0, 0}},  // largest u32
      {"1.2.3-beta", std::nullopt},                    // suffix on the patch
      {"4294967296", std::nullopt},                    // beyond u32
      {"-1.0", std::nullopt},                          // sign
      {"1..2", std::nullopt},                          // empty middle piece
      {"1.", std::nullopt},                            // empty minor piece
      {"", std::nullopt},                              // empty
      {" \t ", std::nullopt},                          // blank
      {"v1.0", std::nullopt},                          // prefix
      {"++1", std::nullopt},                           // two signs
  };
  for (const Row& row : rows) EXPECT_EQ(parse_version(row.text), row.want) << row.text;
}

TEST(ParseLauncher, Records) {
  auto l = parse_launcher(R"({"hash":"b3:aa","path":"bin/x.exe","version":"1.2","extra":[1,{"a":2}]})");
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(*l, (LauncherDescriptor{"1.2", "bin/x.exe", "b3:aa", 0}));

  auto with_schema = parse_launcher(R"({"version":"1","path":"p","hash":"h","min_manifest_schema":2})");
  ASSERT_TRUE(with_schema);
  EXPECT_EQ(with_schema->min_manifest_schema, 2u);

  struct Bad {
    const char* text;
    const char* error_start;
  };
  const Bad bad[] = {
      {R"({"version":"1","path":"p"})", "missing field `hash`"},
      {R"({"version":"1","version":"2","path":"p","hash":"h"})", "duplicate field `version`"},
      {R"({"version":1,"path":"p","hash":"h"})", "invalid type"},
      {R"({"version":"1","path":"p","hash":"h"} x)", "trailing characters"},
      {R"({"version":"1","path":"p","hash":"h","min_manifest_schema":-1})", "invalid"},
  };
  for (const Bad& b : bad) {
    auto r = parse_launcher(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message.rfind(b.error_start, 0), 0u) << r.error().message;
  }
}

TEST(SerializeLauncher, ReadsBackEqual) {
  const LauncherDescriptor records[] = {
      {"1.2.3", "launcher/1.2.3/CorvaneDownloader.exe", "b3:" + std::string(64, 'a'), 2},
      {"", "", "", 0},
      {"9.9.9", "bản \"mới\"/x\\y\n.exe", "h\t\x01", 4294967295u},  // escapes and UTF-8 survive
  };
  for (const LauncherDescriptor& d : records) {
    std::string text = serialize_launcher(d);
    EXPECT_EQ(text.back(), '\n');
    auto back = parse_launcher(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, d) << text;
  }
  EXPECT_EQ(serialize_launcher({"1.0.0", "a/b.exe", "b3:x", 2}),
            "{\"version\":\"1.0.0\",\"path\":\"a/b.exe\",\"hash\":\"b3:x\",\"min_manifest_schema\":2}\n");
}

TEST(IsPlainVersion, Table) {
  struct Row {
    const char* text;
    bool plain;
  };
  const Row rows[] = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"01.2.3", true},
      {"4294967295.0.0", true},
      {"1.2", false},      // two parts
      {"1.2.3.4", false},  // four parts
      {"1.2.3.", false},   // empty fourth part
      {"1..3", false},     // empty middle part
      {"", false},
      {"1.2.x", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.-3", false},
      {"+1.2.3", false},          // no sign, unlike parse_version
      {"4294967296.0.0", false},  // beyond u32
  };
  for (const Row& row : rows) EXPECT_EQ(is_plain_version(row.text), row.plain) << row.text;
}

}  // namespace
}  // namespace tavlo
