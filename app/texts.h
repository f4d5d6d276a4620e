#pragma once
// Every text of the startup sequence that reaches a player, and the one place where error
// records become those texts. Paths come as displayed (to_display_text). A record made here
// carries the player's text as its message, and its cause's kind unless it says otherwise.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace tavlo::texts {

// "Không thể khởi động:\n\n{message}" — the startup error box.
std::string startup_error(const Error& ended);
// "Lỗi nội bộ: {cause}" — Internal: a failure that is not the run's business.
Error internal(const Error& cause);
// "Không đọc được {path}: {cause}\n\nFile cấu hình tồn tại nhưng không mở được — ..."
Error settings_unreadable(std::string_view path, const Error& cause);
// "Không lưu được lựa chọn vào {path}: {cause}\n\nLần chạy sau sẽ hỏi lại đường dẫn."
Error settings_unsaved(std::string_view path, const Error& cause);
// "Không tạo được {folder}: {cause}"
Error folder_not_created(std::string_view folder, const Error& cause);
// "Không tải được manifest: {cause}"
Error manifest_not_fetched(const Error& cause);
// "Manifest không hợp lệ: {cause}" — Invalid, whatever the cause: the server served it.
Error manifest_invalid(const Error& cause);
// No base of a list serves a usable manifest: "Không máy chủ nào có manifest dùng được:"
// followed by one line per base, "\n- {base}: {message}", message being what the base alone
// would have been refused with. Network.
Error no_usable_manifest(const std::vector<std::pair<std::string, Error>>& refused);
// Signed releases (a build with a release key):
// "Không tải được chữ ký của manifest: {cause}"
Error signature_not_fetched(const Error& cause);
// "Chữ ký của manifest không đúng: manifest không phải do nhà phát hành ký, hoặc đã bị sửa
// đổi." — Invalid.
Error signature_wrong();
// "Khoá phát hành không hợp lệ: {why}" — Internal: the release key itself is unusable, which
// no server is to blame for.
Error release_key_unusable(const Error& why);
// "Manifest cũ hơn bản đã cài đặt ({candidate} trước {recorded}): không thể quay lại bản phát
// hành cũ." — TooOld.
Error manifest_older(std::string_view candidate, std::string_view recorded);
// "Không đọc được {path}: {cause}" — the release record exists but cannot be read.
Error release_record_unreadable(std::string_view path, const Error& cause);
// "Không lưu được {path}: {cause}"
Error release_record_unsaved(std::string_view path, const Error& cause);
// "Không đặt được {entry}: {obstacle} đang nằm ở chỗ đó và không thuộc bản phát hành nào. Hãy
// chuyển nó đi nơi khác rồi thử lại." — Io: something no release listed stands where a file
// or its folder goes.
Error in_the_way(std::string_view entry, std::string_view obstacle);
// "Không xoá được {cause}" — the cause names the path.
Error not_removed(const Error& cause);
// "Không đọc được {path}: {cause}\n\nFile tiến độ tồn tại nhưng không mở được — ..."
Error state_unreadable(std::string_view path, const Error& cause);
// "Không đủ dung lượng trống. Cần thêm khoảng {shortfall} tại {folder}." — NoSpace; shortfall
// in bytes, shown as texts::shortfall_text.
Error not_enough_space(uint64_t shortfall, std::string_view folder);
// "Không tìm thấy {program}.\nVui lòng nhấn [Thử lại] để tải lại tập tin còn thiếu." — Io.
Error game_missing(std::string_view program);
// "Không mở được {program}: {cause}"
Error game_not_started(std::string_view program, const Error& cause);

// "Thư mục {folder} đang được một chương trình khác (tiến trình {holder}) sử dụng. Hãy đóng
// chương trình đó rồi thử lại." — InUse: another process holds the folder's lock; without
// "(tiến trình {holder}) " when its id is unknown (0).
Error folder_in_use(std::string_view folder, uint32_t holder);

}  // namespace tavlo::texts
