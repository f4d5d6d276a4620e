// parse_manifest when memory runs out: a document whose records need more memory than the
// process may have is reported as an Io error, not thrown. The limit is an address-space
// limit (RLIMIT_AS) set in a child process, as a 32-bit build meets its 2 GiB.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/gzip_text.h"
#include "core/manifest/manifest.h"

// Sanitizers reserve terabytes of address space, and Windows has no fork.
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVLO_NO_ADDRESS_LIMIT 1
#else
#include <sys/resource.h>
#endif

namespace tavlo {
namespace {

#if !defined(TAVLO_NO_ADDRESS_LIMIT)
// The process's address space in bytes (VmSize).
uint64_t address_space_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}
#endif

TEST(ManifestMemory, RunningOutOfMemoryIsAnIoError) {
#if defined(TAVLO_NO_ADDRESS_LIMIT)
  GTEST_SKIP() << "needs fork and an address-space limit (sanitizers reserve terabytes)";
#else
  // 140 MiB of text: one file with two million chunk hashes, 64 MiB once read (refused by
  // the chunk count only after that), in a process allowed 48 MiB more than it holds: the
  // records do not fit.
  constexpr size_t kHashes = 2u << 20;
  const std::string hash = "\"b3:" + std::string(64, 'a') + "\"";
  std::string json = R"({"schema":2,"product":"p","generated_at":"g","chunk_size":4,"chunk_threshold":8,)"
                     R"("launch_target":"x.exe","total_bytes":1,"file_count":1,)"
                     R"("files":[{"path":"a","size":1,"hash":)" +
                     hash + R"(,"chunks":[)";
  json.reserve(json.size() + (hash.size() + 1) * kHashes + 8);
  for (size_t i = 0; i < kHashes; ++i) (json += i ? "," : "") += hash;
  json += "]}]}";
  const std::string gz = testing::gzip(json);
  json = std::string();

  EXPECT_EXIT(
      {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = address_space_bytes() + (48ull << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
        auto m = parse_manifest(gz);
        std::fprintf(stderr, "%s\n", m ? "accepted" : m.error().text().c_str());
        std::exit(!m && m.error().kind == ManifestError::Kind::Io ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^manifest I/O error: out of memory while reading the manifest\n$");
#endif
}

TEST(ManifestMemory, TheTextIsNeverHeldWhole) {
#if defined(TAVLO_NO_ADDRESS_LIMIT)
  GTEST_SKIP() << "needs fork and an address-space limit (sanitizers reserve terabytes)";
#else
  // Manifests of 200 MiB of text that read to almost nothing: white space, a skipped
  // string, a skipped list; each read in a process allowed 48 MiB more than it holds.
  const std::string head = R"({"schema":2,"product":"p","generated_at":"g","chunk_size":4,"chunk_threshold":8,)"
                           R"("launch_target":"x.exe","total_bytes":1,"file_count":1,)"
                           R"("files":[{"path":"x.exe","size":1,"hash":"b3:)" +
                           std::string(64, 'a') + R"("}],)";
  std::string list_unit;
  for (int i = 0; i < (1 << 19); ++i) list_unit += ",1";
  struct Case {
    const char* what;
    std::string gz;
  };
  const Case cases[] = {
      {"white space", testing::gzip_repeated(head + R"("note":0)", std::string(1 << 20, ' '), 200, "}")},
      {"a skipped string", testing::gzip_repeated(head + R"("note":")", std::string(1 << 20, 'n'), 200, "\"}")},
      {"a skipped list", testing::gzip_repeated(head + R"("note":[0)", list_unit, 200, "]}")},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          rlimit limit{};
          limit.rlim_cur = limit.rlim_max = address_space_bytes() + (48ull << 20);
          if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
          auto m = parse_manifest(c.gz);
          std::fprintf(stderr, "%s\n", m ? "accepted" : m.error().text().c_str());
          std::exit(m ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^accepted\n$")
        << c.what;
  }
#endif
}

}  // namespace
}  // namespace tavlo
