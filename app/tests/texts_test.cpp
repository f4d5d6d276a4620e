// The player's texts made from error records: each one's words, and the kind it carries on,
// which decides whether another server is tried (fetch_manifest) and whether the sequence
// ends with a box at all.
#include "app/texts.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/error_rows.h"

namespace tavlo {
namespace {

// Builds each text from a hand-made record and compares both the kind and the complete wording,
// line breaks included. Many builders take a cause, put their own words before its message and
// pass its kind on, so a full disk stays NoSpace through settings_unsaved. Others set the kind
// themselves: manifest_invalid turns an Io cause into Invalid, release_key_unusable turns Invalid
// into Internal, and no_usable_manifest reports Network whatever its list holds. Changing a kind
// here changes what callers do next, even if the words stay the same.
TEST(Texts, RecordsBecomeThePlayersWords) {
  // The three causes have three different kinds, so a row that expects the cause's kind fails if
  // the builder sets a fixed one instead.
  const Error denied = Error::io("Access is denied. (os error 5)");
  // Used where a file is written: a builder that called every failed write Io would lose the fact
  // that the disk is full.
  const Error full = Error::no_space("No space left on device (os error 28)");
  // The message is carried over unchanged, address and angle brackets included, so the rows expect
  // it word for word after the Vietnamese opening.
  const Error missing = Error::network("HTTP 404 for https://cdn/manifest.json.gz: <no body>");
  // Each row gives a name, the record, the expected kind and the expected text. In the space row
  // 1610612736 is 1.5 * 1024^3, so GB here means 1024^3 bytes, shown with two decimals as 1.50.
  // For folder_in_use a process number of 0 means that the holder is unknown, and the part in
  // brackets is then left out rather than printed as process 0. no_usable_manifest keeps the order
  // of its list and gives each server a line of its own.
  testing::expect_rows({
      {"internal", texts::internal(Error::internal("out of memory")), ErrorKind::Internal, "Lỗi nội bộ: out of memory"},
      {"settings unreadable", texts::settings_unreadable("C:\\tavlo.ini", denied), ErrorKind::Io,
       "Không đọc được C:\\tavlo.ini: Access is denied. (os error 5)\n\nFile cấu hình tồn tại nhưng không mở được — "
       "có thể phần mềm diệt virus đang khoá. Hãy thử lại, hoặc xoá file đó nếu bạn muốn chọn lại thư mục cài đặt."},
      {"settings unsaved on a full disk", texts::settings_unsaved("C:\\tavlo.ini", full), ErrorKind::NoSpace,
       "Không lưu được lựa chọn vào C:\\tavlo.ini: No space left on device (os error 28)\n\nLần chạy sau sẽ hỏi lại "
       "đường dẫn."},
      {"folder not created", texts::folder_not_created("C:\\Corvane", denied), ErrorKind::Io,
       "Không tạo được C:\\Corvane: Access is denied. (os error 5)"},
      {"manifest not fetched", texts::manifest_not_fetched(missing), ErrorKind::Network,
       "Không tải được manifest: HTTP 404 for https://cdn/manifest.json.gz: <no body>"},
      // Served but unreadable is the server's fault, even when the cause was an I/O error.
      {"manifest invalid", texts::manifest_invalid(Error::io("manifest I/O error: invalid gzip data")),
       ErrorKind::Invalid, "Manifest không hợp lệ: manifest I/O error: invalid gzip data"},
      {"no usable manifest",
       texts::no_usable_manifest({{"https://a", Error::invalid("x")}, {"https://b", Error::too_old("y")}}),
       ErrorKind::Network, "Không máy chủ nào có manifest dùng được:\n- https://a: x\n- https://b: y"},
      {"signature not fetched", texts::signature_not_fetched(missing), ErrorKind::Network,
       "Không tải được chữ ký của manifest: HTTP 404 for https://cdn/manifest.json.gz: <no body>"},
      {"signature wrong", texts::signature_wrong(), ErrorKind::Invalid,
       "Chữ ký của manifest không đúng: manifest không phải do nhà phát hành ký, hoặc đã bị sửa đổi."},
      // No server is to blame for the program's own key.
      {"release key unusable", texts::release_key_unusable(Error::invalid("not a public key in PEM form")),
       ErrorKind::Internal, "Khoá phát hành không hợp lệ: not a public key in PEM form"},
      {"manifest older", texts::manifest_older("2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z"), ErrorKind::TooOld,
       "Manifest cũ hơn bản đã cài đặt (2024-01-01T00:00:00Z trước 2024-02-01T00:00:00Z): không thể quay lại bản "
       "phát hành cũ."},
      {"release record unreadable", texts::release_record_unreadable("C:\\g\\r.json", denied), ErrorKind::Io,
       "Không đọc được C:\\g\\r.json: Access is denied. (os error 5)"},
      {"release record unsaved", texts::release_record_unsaved("C:\\g\\r.json", full), ErrorKind::NoSpace,
       "Không lưu được C:\\g\\r.json: No space left on device (os error 28)"},
      {"in the way", texts::in_the_way("C:\\g\\data\\a.pak", "C:\\g\\data"), ErrorKind::Io,
       "Không đặt được C:\\g\\data\\a.pak: C:\\g\\data đang nằm ở chỗ đó và không thuộc bản phát hành nào. Hãy "
       "chuyển nó đi nơi khác rồi thử lại."},
      {"not removed", texts::not_removed(Error::io("C:\\g\\data: Access is denied. (os error 5)")), ErrorKind::Io,
       "Không xoá được C:\\g\\data: Access is denied. (os error 5)"},
      {"state unreadable", texts::state_unreadable("C:\\g\\s.json", denied), ErrorKind::Io,
       "Không đọc được C:\\g\\s.json: Access is denied. (os error 5)\n\nFile tiến độ tồn tại nhưng không mở được — "
       "có thể phần mềm diệt virus đang khoá. Hãy thử lại; nếu vẫn lỗi, xoá file đó để tải lại từ đầu."},
      {"not enough space", texts::not_enough_space(1610612736, "C:\\g"), ErrorKind::NoSpace,
       "Không đủ dung lượng trống. Cần thêm khoảng 1.50 GB tại C:\\g."},
      {"game missing", texts::game_missing("C:\\g\\bin\\game.exe"), ErrorKind::Io,
       "Không tìm thấy C:\\g\\bin\\game.exe.\nVui lòng nhấn [Thử lại] để tải lại tập tin còn thiếu."},
      {"game not started", texts::game_not_started("C:\\g\\bin\\game.exe", denied), ErrorKind::Io,
       "Không mở được C:\\g\\bin\\game.exe: Access is denied. (os error 5)"},
      {"folder in use", texts::folder_in_use("C:\\g", 4242), ErrorKind::InUse,
       "Thư mục C:\\g đang được một chương trình khác (tiến trình 4242) sử dụng. Hãy đóng chương trình đó rồi thử "
       "lại."},
      {"folder in use, holder unknown", texts::folder_in_use("C:\\g", 0), ErrorKind::InUse,
       "Thư mục C:\\g đang được một chương trình khác sử dụng. Hãy đóng chương trình đó rồi thử lại."},
  });
  // Stands outside the table because it gives plain text and not a record: by this point the kind
  // has done its work and only the words for the box remain.
  EXPECT_EQ(texts::startup_error(Error::io("x")), "Không thể khởi động:\n\nx");
}

}  // namespace
}  // namespace tavlo
