/*
 * Builds the Vietnamese messages that a player reads, mostly by wrapping the error record of a
 * lower layer. Where the cause's message can simply follow a lead-in, with_prefix puts the text in
 * front of it; where advice has to come after it, a new record is made from the cause's kind and a
 * formatted text. Other functions choose the kind themselves, because the failure means something
 * different to the player than to the layer that met it. The functions keep no state and can be
 * called in any order.
 */
#include "app/texts.h"

#include <fmt/format.h>

#include "core/engine/texts.h"

namespace tavlo::texts {

std::string startup_error(const Error& ended) { return fmt::format("Không thể khởi động:\n\n{}", ended.message); }

// Only the cause's message survives: whatever its kind was, the result is Internal.
Error internal(const Error& cause) { return Error::internal(internal_error(cause.message)); }

// Keeps cause.kind, so callers can still branch on what went wrong although the message is new.
Error settings_unreadable(std::string_view path, const Error& cause) {
  return {cause.kind,
          fmt::format(
              "Không đọc được {}: {}\n\nFile cấu hình tồn tại nhưng không mở được — có thể phần mềm diệt virus đang "
              "khoá. Hãy thử lại, hoặc xoá file đó nếu bạn muốn chọn lại thư mục cài đặt.",
              path, cause.message)};
}

Error settings_unsaved(std::string_view path, const Error& cause) {
  return {cause.kind,
          fmt::format("Không lưu được lựa chọn vào {}: {}\n\nLần chạy sau sẽ hỏi lại đường dẫn.", path, cause.message)};
}

Error folder_not_created(std::string_view folder, const Error& cause) {
  return cause.with_prefix(fmt::format("Không tạo được {}: ", folder));
}

Error manifest_not_fetched(const Error& cause) { return cause.with_prefix("Không tải được manifest: "); }

// The cause's kind is dropped on purpose: a manifest that was fetched but can't be used is Invalid
// however the check failed.
Error manifest_invalid(const Error& cause) { return Error::invalid("Manifest không hợp lệ: " + cause.message); }

// Lists the bases in the order given, one line each: two refused bases give the heading and two "-
// base: message" lines. An empty list would leave the heading alone. The kind is Network even when
// the single refusals had other kinds.
Error no_usable_manifest(const std::vector<std::pair<std::string, Error>>& refused) {
  std::string out = "Không máy chủ nào có manifest dùng được:";
  for (const auto& [base, error] : refused) out += fmt::format("\n- {}: {}", base, error.message);
  return Error::network(std::move(out));
}

Error signature_not_fetched(const Error& cause) { return cause.with_prefix("Không tải được chữ ký của manifest: "); }

Error signature_wrong() {
  return Error::invalid("Chữ ký của manifest không đúng: manifest không phải do nhà phát hành ký, hoặc đã bị sửa đổi.");
}

Error release_key_unusable(const Error& why) { return Error::internal("Khoá phát hành không hợp lệ: " + why.message); }

// Both arguments are string views, so swapping them would compile and reverse the message: the
// refused candidate goes first, the recorded release second.
Error manifest_older(std::string_view candidate, std::string_view recorded) {
  return Error::too_old(fmt::format(
      "Manifest cũ hơn bản đã cài đặt ({} trước {}): không thể quay lại bản phát hành cũ.", candidate, recorded));
}

Error release_record_unreadable(std::string_view path, const Error& cause) {
  return cause.with_prefix(fmt::format("Không đọc được {}: ", path));
}

Error release_record_unsaved(std::string_view path, const Error& cause) {
  return cause.with_prefix(fmt::format("Không lưu được {}: ", path));
}

Error in_the_way(std::string_view entry, std::string_view obstacle) {
  return Error::io(fmt::format(
      "Không đặt được {}: {} đang nằm ở chỗ đó và không thuộc bản phát hành nào. Hãy chuyển nó đi nơi khác rồi thử "
      "lại.",
      entry, obstacle));
}

// Adds no path of its own, so the cause's message has to begin with the one that could not be
// removed.
Error not_removed(const Error& cause) { return cause.with_prefix("Không xoá được "); }

Error state_unreadable(std::string_view path, const Error& cause) {
  return {
      cause.kind,
      fmt::format("Không đọc được {}: {}\n\nFile tiến độ tồn tại nhưng không mở được — có thể phần mềm diệt virus đang "
                  "khoá. Hãy thử lại; nếu vẫn lỗi, xoá file đó để tải lại từ đầu.",
                  path, cause.message)};
}

Error not_enough_space(uint64_t shortfall, std::string_view folder) {
  return Error::no_space(
      fmt::format("Không đủ dung lượng trống. Cần thêm khoảng {} tại {}.", shortfall_text(shortfall), folder));
}

// The text names the [Thử lại] button, so it has to change together with that button's label.
Error game_missing(std::string_view program) {
  return Error::io(fmt::format("Không tìm thấy {}.\nVui lòng nhấn [Thử lại] để tải lại tập tin còn thiếu.", program));
}

Error game_not_started(std::string_view program, const Error& cause) {
  return cause.with_prefix(fmt::format("Không mở được {}: ", program));
}

Error folder_in_use(std::string_view folder, uint32_t holder) {
  // An id of 0 means the holder is unknown, and the text then leaves out the process.
  // verify_folder passes 0 when the lock error is Quiet, as it has no id at hand there.
  if (holder == 0)
    return Error::in_use(fmt::format(
        "Thư mục {} đang được một chương trình khác sử dụng. Hãy đóng chương trình đó rồi thử lại.", folder));
  return Error::in_use(fmt::format(
      "Thư mục {} đang được một chương trình khác (tiến trình {}) sử dụng. Hãy đóng chương trình đó rồi thử lại.",
      folder, holder));
}

}  // namespace tavlo::texts
