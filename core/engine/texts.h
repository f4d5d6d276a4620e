#pragma once
// Every text of the engine that reaches a player. The engine's own terms (failure texts of a
// file, in English) stay beside the results they describe.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo::texts {

// "Lỗi nội bộ: {what}" — a failure that is not the run's business (out of memory, a thread
// that cannot be started for another reason than the system's refusal).
std::string internal_error(std::string_view what);

// "Không tạo được luồng xử lý: {what}" — the system refused a thread of the run.
std::string thread_refused(std::string_view what);

// A byte count that is missing on a disk, as the space messages show it: "{v} GB" with two
// decimals (v = bytes / 2^30), or below 0.01 GB "{v} MB" (v = bytes / 2^20), so that a small
// shortfall never reads 0.00 GB; a shortfall of a few bytes reads 0.01 MB, not nothing.
std::string shortfall_text(uint64_t bytes);

// "Đĩa chứa {folder} đã đầy. Cần thêm khoảng {shortfall} để tải nốt. Hãy dọn bớt dung lượng trống
// rồi mở lại chương trình." — folder as displayed, shortfall as shortfall_text.
std::string disk_full(std::string_view folder, uint64_t shortfall);

}  // namespace tavlo::texts
