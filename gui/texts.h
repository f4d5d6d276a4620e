#pragma once
// Every text of the faces (picker, progress window, terminal line) that reaches a player,
// apart from figures (sizes, speeds, times: display_format).

#include <cstddef>
#include <string>
#include <string_view>

namespace tavlo::texts {

// Picker: caption of its window and warning boxes, its prompt, the folder browser's title,
// and the warnings for a path OK refuses.
inline constexpr const char* PICKER_TITLE = "Chọn đường dẫn";
inline constexpr const char* PICKER_PROMPT = "Chọn thư mục cài đặt Corvane:";
inline constexpr const char* BROWSE_TITLE = "Chọn thư mục cài đặt";
inline constexpr const char* PATH_EMPTY = "Vui lòng nhập đường dẫn cài đặt.";
inline constexpr const char* PATH_NOT_ABSOLUTE = "Đường dẫn phải là đường dẫn tuyệt đối, ví dụ C:\\Corvane";
inline constexpr const char* PATH_BAD_CHARACTER = "Đường dẫn chứa ký tự không hợp lệ.";

// Progress window: fixed labels and buttons.
inline constexpr const char* PLEASE_WAIT = "Vui lòng đợi trong giây lát...";
inline constexpr const char* LABEL_DOWNLOADED = "Dung lượng đã tải:";
inline constexpr const char* LABEL_PERCENT = "Phần trăm tiến độ:";
inline constexpr const char* LABEL_TOTAL = "Tổng dung lượng tải:";
inline constexpr const char* LABEL_SPEED = "Tốc độ tải hiện tại:";
inline constexpr const char* LABEL_TIME_LEFT = "Thời gian còn lại:";
inline constexpr const char* RETRY = "Thử lại";
inline constexpr const char* PLAY = "Chơi ngay";
inline constexpr const char* PAUSE = "Tạm dừng";
inline constexpr const char* RESUME = "Tiếp tục";

// Status line, by phase.
inline constexpr const char* VERIFYING = "Đang kiểm tra tập tin đã tải...";
inline constexpr const char* PREPARING = "Đang chuẩn bị...";
inline constexpr const char* DONE = "Tải xong. Nhấn [Chơi ngay] để bắt đầu.";
inline constexpr const char* STOPPED = "Đã dừng.";
// The window was closed and waits for the work to stop and save.
inline constexpr const char* STOPPING = "Đang dừng...";
std::string verifying_file(std::string_view file);    // "Đang kiểm tra tập tin [{file}]"
std::string downloading_file(std::string_view file);  // "Đang tải nội dung tập tin [{file}]"
// "Còn {count} tập tin lỗi. Nhấn [Thử lại]." or, with the first error,
// "Còn {count} tập tin lỗi ({error}). Nhấn [Thử lại]."
std::string files_failed(size_t count, std::string_view first_error);
std::string window_title(std::string_view product);  // "Đang tải: [{product}]"
std::string install_line(std::string_view folder);   // "Cài đặt tại: {folder}"

// Terminal face: the key hint under the line.
inline constexpr const char* KEY_HINT = "Phím: p = Tạm dừng/Tiếp tục, r = Thử lại, q = Thoát";

}  // namespace tavlo::texts
