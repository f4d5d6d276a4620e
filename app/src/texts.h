#pragma once
// Every text of the startup sequence that reaches a player. Paths come as displayed
// (to_display_text), errors as their own texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::texts {

// "Không thể khởi động:\n\n{error}" — the startup error box.
std::string startup_error(std::string_view error);
// "Không đọc được {path}: {error}\n\nFile cấu hình tồn tại nhưng không mở được — ..."
std::string settings_unreadable(std::string_view path, std::string_view error);
// "Không lưu được lựa chọn vào {path}: {error}\n\nLần chạy sau sẽ hỏi lại đường dẫn."
std::string settings_unsaved(std::string_view path, std::string_view error);
// "Không tạo được {folder}: {error}"
std::string folder_not_created(std::string_view folder, std::string_view error);
// "Không tải được manifest: {error}"
std::string manifest_not_fetched(std::string_view error);
// "Manifest không hợp lệ: {error}"
std::string manifest_invalid(std::string_view error);
// No base of a list serves a usable manifest: "Không máy chủ nào có manifest dùng được:"
// followed by one line per base, "\n- {base}: {message}", message being what the base alone
// would have been refused with.
std::string no_usable_manifest(const std::vector<std::pair<std::string, std::string>>& refused);
// Signed releases (a build with a release key):
// "Không tải được chữ ký của manifest: {error}"
std::string signature_not_fetched(std::string_view error);
// "Chữ ký của manifest không đúng: manifest không phải do nhà phát hành ký, hoặc đã bị sửa đổi."
std::string signature_wrong();
// "Khoá phát hành không hợp lệ: {why}" — the release key itself is unusable.
std::string release_key_unusable(std::string_view why);
// "Manifest cũ hơn bản đã cài đặt ({candidate} trước {recorded}): không thể quay lại bản phát hành cũ."
std::string manifest_older(std::string_view candidate, std::string_view recorded);
// "Không đọc được {path}: {error}" — the release record exists but cannot be read.
std::string release_record_unreadable(std::string_view path, std::string_view error);
// "Không lưu được {path}: {error}"
std::string release_record_unsaved(std::string_view path, std::string_view error);
// "Không đặt được {entry}: {obstacle} đang nằm ở chỗ đó và không thuộc bản phát hành nào. Hãy
// chuyển nó đi nơi khác rồi thử lại." — something no release listed stands where a file or
// its folder goes.
std::string in_the_way(std::string_view entry, std::string_view obstacle);
// "Không xoá được {what}" — what: the path and the I/O error.
std::string not_removed(std::string_view what);
// "Không đọc được {path}: {error}\n\nFile tiến độ tồn tại nhưng không mở được — ..."
std::string state_unreadable(std::string_view path, std::string_view error);
// "Không đủ dung lượng trống. Cần thêm khoảng {shortfall} tại {folder}." — shortfall in bytes,
// shown as texts::shortfall_text.
std::string not_enough_space(uint64_t shortfall, std::string_view folder);
// "Không tìm thấy {program}.\nVui lòng nhấn [Thử lại] để tải lại tập tin còn thiếu."
std::string game_missing(std::string_view program);
// "Không mở được {program}: {error}"
std::string game_not_started(std::string_view program, std::string_view error);

// "Thư mục {folder} đang được một chương trình khác (tiến trình {holder}) sử dụng. Hãy đóng
// chương trình đó rồi thử lại." — another process holds the folder's lock; without
// "(tiến trình {holder}) " when its id is unknown (0).
std::string folder_in_use(std::string_view folder, uint32_t holder);

}  // namespace tavlo::texts
