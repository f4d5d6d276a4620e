#include "engine/texts.h"

#include <fmt/format.h>

namespace tavlo::texts {

std::string internal_error(std::string_view what) { return fmt::format("Lỗi nội bộ: {}", what); }

std::string thread_refused(std::string_view what) { return fmt::format("Không tạo được luồng xử lý: {}", what); }

std::string disk_full(std::string_view folder, double gib) {
  return fmt::format(
      "Đĩa chứa {} đã đầy. Cần thêm khoảng {:.2f} GB để tải nốt. Hãy dọn bớt dung lượng trống rồi mở lại "
      "chương trình.",
      folder, gib);
}

}  // namespace tavlo::texts
