// The worker's outcome classification and texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/worker.h"
#include "core/platform/platform.h"

namespace tavlo {
namespace {

IoError disk_full_error() {
#ifdef _WIN32
  return platform::os_error(112);
#else
  return platform::os_error(28);
#endif
}

TEST(WorkerOutcome, ClassesAndTexts) {
  const IoError denied = platform::os_error(13);
  struct Case {
    DownloadResult result;
    TryOutcome outcome;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Verdict::complete(), TryOutcome::Success, "complete"},
      // Only a full disk is fatal among I/O errors.
      {IoFailure{"/g/a.bin", disk_full_error()}, TryOutcome::FatalDiskFull,
       "I/O error on /g/a.bin: " + disk_full_error().text()},
      {IoFailure{"/g/a.bin", denied}, TryOutcome::Retryable, "I/O error on /g/a.bin: " + denied.text()},
      {Verdict::range_ignored("big.pak"), TryOutcome::FatalRangeIgnored, Verdict::range_ignored("big.pak").text()},
      {FetchError::status_error(503, "http://h/x", ""), TryOutcome::Retryable,
       FetchError::status_error(503, "http://h/x", "").text()},
      // Hash mismatch of slice 12, and of the whole file.
      {Verdict::hash_mismatch(12u), TryOutcome::Retryable, "hash mismatch (slice Some(12))"},
      {Verdict::hash_mismatch(std::nullopt), TryOutcome::Retryable, "hash mismatch (slice None)"},
      {Verdict::truncated(3, 990, 1000), TryOutcome::Retryable, "short body on slice 3: got 990 of 1000 bytes"},
      {Verdict::overrun(4, 1000), TryOutcome::Retryable, Verdict::overrun(4, 1000).text()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.result), c.outcome) << c.text;
    if (c.outcome != TryOutcome::Success) {
      EXPECT_EQ(failure_text(c.result), c.text);
    }
  }
}

TEST(WorkerOutcome, DiskFullMessageShowsTheShortfallInGiBOrBelowOneHundredthInMiB) {
  const std::string tail = " để tải nốt. Hãy dọn bớt dung lượng trống rồi mở lại chương trình.";
  struct Case {
    uint64_t total, received;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {3ull << 29, 0, "1.50 GB"},                              // one and a half GiB left
      {(3ull << 29) + (1ull << 29), 1ull << 29, "1.50 GB"},    // received bytes are taken off
      {10, 100, "0.00 MB"},                                    // more received than the total: 0
      {1ull << 30, (1ull << 30) - 1, "0.01 MB"},               // one byte left: never reads as nothing
      {(1ull << 30) * 5 / 1000 + (1ull << 30), 0, "1.00 GB"},  // 1.005 GiB rounds to two decimals
      {10737419, 0, "0.01 GB"},                                // the first count of 0.01 GiB
      {10737418, 0, "10.24 MB"},                               // just below it
      {3ull << 19, 0, "1.50 MB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(disk_full_message("/games/Corvane", c.total, c.received),
              std::string("Đĩa chứa /games/Corvane đã đầy. Cần thêm khoảng ") + c.shown + tail)
        << c.total << " " << c.received;
}

}  // namespace
}  // namespace tavlo
