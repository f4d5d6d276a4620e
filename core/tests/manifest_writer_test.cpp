// Writing a manifest and the gzip object it is served as; parse_manifest reads both back.
#include "core/manifest/manifest_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/manifest/manifest.h"

namespace tavlo {
namespace {

// The hash whose 64 hexadecimal digits are all d.
Hash hv(char d) { return *Hash::from_text("b3:" + std::string(64, d)); }

TEST(ManifestWriter, WritesWhatParseManifestReads) {
  Manifest m;
  m.schema = 2;
  m.product = "Corvane \"Deluxe\"\n";  // escaped characters survive
  m.generated_at = "g";
  m.chunk_size = 4;
  m.chunk_threshold = 4;
  m.launch_target = "bin/a.exe";
  m.content_base = "https://cdn.example/x";
  m.total_bytes = 10;
  m.file_count = 2;
  m.files.push_back({"bin/a.exe", 10, hv('a'), ChunkHashes({hv('1'), hv('2'), hv('3')}), Policy::Replace, std::nullopt,
                     std::nullopt});
  m.files.push_back({"cfg/é.ini", 0, hv('f'), std::nullopt, Policy::InstallOnce, std::nullopt, std::nullopt});
  m.files.push_back(
      {"data/p.pak", 10, hv('b'), std::nullopt, Policy::Replace, BlockSumsRef{hv('c'), 1234}, std::nullopt});
  m.files.push_back({"data/q.pak", 10, hv('d'), std::nullopt, Policy::Replace, std::nullopt, PackedRef{hv('e'), 5678}});
  auto back = parse_manifest(gzip_bytes(serialize_manifest(m)));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(serialize_manifest(m).find("\"chunks\":null"), std::string::npos);
  EXPECT_NE(serialize_manifest(m).find(R"("blocks":{"hash":")" + hv('c').text() + R"(","size":1234})"),
            std::string::npos);
  EXPECT_EQ(block_sums_object(hv('c')), ".tavlo-blocks/" + std::string(64, 'c'));
  EXPECT_NE(serialize_manifest(m).find(R"("packed":{"hash":")" + hv('e').text() + R"(","size":5678})"),
            std::string::npos);
  EXPECT_EQ(packed_object(hv('e')), ".tavlo-packed/" + std::string(64, 'e'));
}

TEST(GzipBytes, SameInputSameBytesAtEveryLevel) {
  // Larger than one output buffer and than zlib's window, so several deflate rounds run.
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "{\"path\":\"f" + std::to_string(i * 7919 % 100003) + "\"},";
  std::string doc = R"({"schema":2,"product":"p","generated_at":"g","chunk_size":4,"chunk_threshold":4,)"
                    R"("launch_target":"a","total_bytes":0,"file_count":0,"files":[],"pad":[)" +
                    text + "0]}";
  for (int level : {-1, 0, 1, 9}) {
    SCOPED_TRACE(level);
    std::string gz = gzip_bytes(doc, level);
    EXPECT_EQ(gz, gzip_bytes(doc, level));
    // ID1 ID2, deflate, no flags, time stamp 0.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    auto m = parse_manifest(gz);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->launch_target, "a");
  }
  EXPECT_EQ(gzip_bytes(doc), gzip_bytes(doc, 9));
  EXPECT_LT(gzip_bytes(doc).size(), gzip_bytes(doc, 0).size());
  auto empty = parse_manifest(gzip_bytes(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ManifestError::Kind::Json);  // inflates to nothing, then fails as JSON
}

}  // namespace
}  // namespace tavlo
