#include "run.h"

#include "platform/platform.h"
#include "settings.h"

namespace tavlo {

std::string startup_error_text(const std::string& error) { return "Không thể khởi động:\n\n" + error; }

std::optional<std::string> run() {
  auto program = platform::program_path();
  if (!program) return program.error().text();
  std::string folder = platform::parent_of(*program);
  std::string settings_path = platform::join(folder.empty() ? "." : folder, SETTINGS_FILE_NAME);

  auto settings = load_settings(settings_path);
  if (!settings) {
    return "Không đọc được " + settings_path + ": " + settings.error().text() +
           "\n\nFile cấu hình tồn tại nhưng không mở được — có thể phần mềm diệt virus đang khoá. Hãy thử lại, "
           "hoặc xoá file đó nếu bạn muốn chọn lại thư mục cài đặt.";
  }
  // The download stages join here as they are built.
  return std::nullopt;
}

}  // namespace tavlo
