// Shared fixtures of the publishing side's tests: UTF-8 paths through std::filesystem, patterned
// bytes, files below a test folder, publish options and a small game build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/manifest/manifest.h"
#include "core/platform/platform.h"
#include "tools/publish/publish.h"
#include "tests/support/temp_dir.h"

namespace tavlo::publish {

namespace fs = std::filesystem;
using tavlo::testing::TempDir;

// std::filesystem paths from and to UTF-8 text; a plain std::string would be taken in the
// ANSI code page on Windows.
inline fs::path fs_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

inline std::string fs_text(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Bytes that differ at every offset and between seeds, so a slice hashed at the wrong
// offset or a copy written out of order shows.
inline std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Files below a test folder, named in UTF-8 on every system.
inline std::string put(const TempDir& dir, const std::string& rel, const std::string& content) {
  fs::path p = fs_path(dir.path()) / fs_path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return fs_text(p);
}

inline std::string get(const TempDir& dir, const std::string& rel) {
  auto bytes = platform::read_file(fs_text(fs_path(dir.path()) / fs_path(rel)));
  return bytes ? *bytes : "<" + bytes.error().text() + ">";
}

inline Manifest read_manifest(const std::string& out_dir) {
  auto bytes = platform::read_file(platform::join(out_dir, MANIFEST_FILE));
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().text());
  auto m = parse_manifest(bytes ? *bytes : std::string());
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  return m ? *m : Manifest{};
}

inline PublishOptions options(uint64_t chunk_size = 64 * 1024) {
  PublishOptions o;
  o.product = "Corvane";
  o.launch_target = "bin/Corvane.exe";
  o.chunk_size = chunk_size;
  o.threads = 3;
  return o;
}

inline constexpr uint64_t CHUNK = 64 * 1024;

// A small game build covering the slice edges for a 64 KiB chunk size.
struct GameTree {
  TempDir dir;
  std::string src = dir.file("src");
  std::map<std::string, std::string> files = {
      {"bin/Corvane.exe", pattern(5000, 1)},
      {"empty.dat", ""},                                 // no slices, no chunk hashes
      {"data/one_slice.pak", pattern(CHUNK, 2)},         // exactly one slice: no chunk hashes
      {"data/one_more.pak", pattern(CHUNK + 1, 3)},      // a 1-byte last slice
      {"data/multiple.pak", pattern(3 * CHUNK, 4)},      // exact multiple of the chunk size
      {"data/runs.pak", pattern(200 * CHUNK + 777, 5)},  // several runs of 64 slices
      {"Data2/tiếng việt.txt", "xin chào"},              // UTF-8 name; upper case sorts first
      {"cfg/user.ini", "volume=3\n"},
  };
  GameTree() {
    for (auto& [path, content] : files) put(dir, "src/" + path, content);
  }
};

}  // namespace tavlo::publish
