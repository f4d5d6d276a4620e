/*
 * Builds the Vietnamese messages for startup failures, each by filling the caller's values into a
 * fixed format string and returning a new string. The functions keep no state and do not depend on
 * one another, so they can be called in any order. Values go in verbatim, and braces inside a path
 * or error are not read as placeholders. The run tests compare several of these texts word for
 * word, so a change of wording has to be made there too.
 */
#include "app/texts.h"

#include <fmt/format.h>

#include "engine/texts.h"

namespace tavlo::texts {

std::string startup_error(std::string_view error) { return fmt::format("Không thể khởi động:\n\n{}", error); }

std::string settings_unreadable(std::string_view path, std::string_view error) {
  // The adjacent literals join into one format string, so the space that ends the first keeps the
  // two sentences apart.
  return fmt::format(
      "Không đọc được {}: {}\n\nFile cấu hình tồn tại nhưng không mở được — có thể phần mềm diệt virus đang khoá. "
      "Hãy thử lại, hoặc xoá file đó nếu bạn muốn chọn lại thư mục cài đặt.",
      path, error);
}

std::string settings_unsaved(std::string_view path, std::string_view error) {
  return fmt::format("Không lưu được lựa chọn vào {}: {}\n\nLần chạy sau sẽ hỏi lại đường dẫn.", path, error);
}

std::string folder_not_created(std::string_view folder, std::string_view error) {
  return fmt::format("Không tạo được {}: {}", folder, error);
}

std::string manifest_not_fetched(std::string_view error) { return fmt::format("Không tải được manifest: {}", error); }

std::string manifest_invalid(std::string_view error) { return fmt::format("Manifest không hợp lệ: {}", error); }

std::string no_usable_manifest(const std::vector<std::pair<std::string, std::string>>& refused) {
  std::string out = "Không máy chủ nào có manifest dùng được:";
  // Each entry brings its own leading newline, so the text never ends in one and an empty list
  // leaves just the heading. Entries keep the order of the vector.
  for (const auto& [base, message] : refused) out += fmt::format("\n- {}: {}", base, message);
  return out;
}

std::string signature_not_fetched(std::string_view error) {
  return fmt::format("Không tải được chữ ký của manifest: {}", error);
}

std::string signature_wrong() {
  return "Chữ ký của manifest không đúng: manifest không phải do nhà phát hành ký, hoặc đã bị sửa đổi.";
}

std::string release_key_unusable(std::string_view why) { return fmt::format("Khoá phát hành không hợp lệ: {}", why); }

std::string manifest_older(std::string_view candidate, std::string_view recorded) {
  // Nothing is compared here: the caller has already found the candidate older. Both arguments are
  // string views, so swapping them would still compile but reverse the claim.
  return fmt::format("Manifest cũ hơn bản đã cài đặt ({} trước {}): không thể quay lại bản phát hành cũ.", candidate,
                     recorded);
}

std::string release_record_unreadable(std::string_view path, std::string_view error) {
  return fmt::format("Không đọc được {}: {}", path, error);
}

std::string release_record_unsaved(std::string_view path, std::string_view error) {
  return fmt::format("Không lưu được {}: {}", path, error);
}

std::string in_the_way(std::string_view entry, std::string_view obstacle) {
  return fmt::format(
      "Không đặt được {}: {} đang nằm ở chỗ đó và không thuộc bản phát hành nào. Hãy chuyển nó đi nơi khác rồi thử "
      "lại.",
      entry, obstacle);
}

std::string not_removed(std::string_view what) { return fmt::format("Không xoá được {}", what); }

std::string state_unreadable(std::string_view path, std::string_view error) {
  return fmt::format(
      "Không đọc được {}: {}\n\nFile tiến độ tồn tại nhưng không mở được — có thể phần mềm diệt virus đang khoá. "
      "Hãy thử lại; nếu vẫn lỗi, xoá file đó để tải lại từ đầu.",
      path, error);
}

std::string not_enough_space(uint64_t shortfall, std::string_view folder) {
  // The shortfall is the missing amount, not the total needed. One byte short reads "0.01 MB", 5
  // MiB "5.00 MB" and 1.5 GiB "1.50 GB".
  return fmt::format("Không đủ dung lượng trống. Cần thêm khoảng {} tại {}.", shortfall_text(shortfall), folder);
}

std::string game_missing(std::string_view program) {
  return fmt::format("Không tìm thấy {}.\nVui lòng nhấn [Thử lại] để tải lại tập tin còn thiếu.", program);
}

std::string game_not_started(std::string_view program, std::string_view error) {
  return fmt::format("Không mở được {}: {}", program, error);
}

std::string folder_in_use(std::string_view folder, uint32_t holder) {
  // Zero stands for an unknown process id; without this branch the player would be told of a
  // process 0. A holder of 42 gives "(tiến trình 42)".
  if (holder == 0)
    return fmt::format("Thư mục {} đang được một chương trình khác sử dụng. Hãy đóng chương trình đó rồi thử lại.",
                       folder);
  return fmt::format(
      "Thư mục {} đang được một chương trình khác (tiến trình {}) sử dụng. Hãy đóng chương trình đó rồi thử lại.",
      folder, holder);
}

}  // namespace tavlo::texts
