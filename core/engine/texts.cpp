/*
 * Builds the Vietnamese messages shown to players by putting the caller's text or byte count into
 * fixed sentences, without keeping any state.
 */
#include "core/engine/texts.h"

#include <fmt/format.h>

namespace tavlo::texts {

std::string internal_error(std::string_view what) { return fmt::format("Lỗi nội bộ: {}", what); }

std::string thread_refused(std::string_view what) { return fmt::format("Không tạo được luồng xử lý: {}", what); }

std::string shortfall_text(uint64_t bytes) {
  constexpr double GIB = 1073741824.0;
  constexpr double MIB = 1048576.0;
  const double gib = static_cast<double>(bytes) / GIB;
  if (gib >= 0.01) return fmt::format("{:.2f} GB", gib);
  const double mib = static_cast<double>(bytes) / MIB;
  // 5,000,000 bytes are about 0.005 GB, so they read 4.77 MB; 1 byte is raised to 0.01 MB, while 0
  // stays 0.00 MB.
  return fmt::format("{:.2f} MB", bytes > 0 && mib < 0.01 ? 0.01 : mib);
}

std::string disk_full(std::string_view folder, uint64_t shortfall) {
  return fmt::format(
      "Đĩa chứa {} đã đầy. Cần thêm khoảng {} để tải nốt. Hãy dọn bớt dung lượng trống rồi mở lại "
      "chương trình.",
      folder, shortfall_text(shortfall));
}

}  // namespace tavlo::texts
