/*
 * Builds the sentences that carry run-time values (file, count, error, product, folder) by
 * formatting them into fixed Vietnamese wording; no state is kept between calls.
 */
#include "gui/texts.h"

#include <fmt/format.h>

namespace tavlo::texts {

std::string verifying_file(std::string_view file) { return fmt::format("Đang kiểm tra tập tin [{}]", file); }

std::string downloading_file(std::string_view file) { return fmt::format("Đang tải nội dung tập tin [{}]", file); }

std::string files_failed(size_t count, std::string_view first_error) {
  // Without an error text the parentheses would stand empty, so this wording leaves them out.
  if (first_error.empty()) return fmt::format("Còn {} tập tin lỗi. Nhấn [Thử lại].", count);
  return fmt::format("Còn {} tập tin lỗi ({}). Nhấn [Thử lại].", count, first_error);
}

std::string window_title(std::string_view product) { return fmt::format("Đang tải: [{}]", product); }

std::string install_line(std::string_view folder) { return fmt::format("Cài đặt tại: {}", folder); }

}  // namespace tavlo::texts
