#pragma once
// Every text of the engine that reaches a player. The engine's own terms (failure texts of a
// file, in English) stay beside the results they describe.

#include <string>
#include <string_view>

namespace tavlo::texts {

// "Lỗi nội bộ: {what}" — a failure that is not the run's business (out of memory, a thread
// that cannot be started for another reason than the system's refusal).
std::string internal_error(std::string_view what);

// "Không tạo được luồng xử lý: {what}" — the system refused a thread of the run.
std::string thread_refused(std::string_view what);

// "Đĩa chứa {folder} đã đầy. Cần thêm khoảng {gib, two decimals} GB để tải nốt. Hãy dọn bớt dung
// lượng trống rồi mở lại chương trình." — folder as displayed.
std::string disk_full(std::string_view folder, double gib);

}  // namespace tavlo::texts
