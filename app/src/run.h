// The startup sequence: everything between the program's start and its end.
#pragma once

#include <optional>
#include <string>

namespace tavlo {

// Runs the program; returns the error text to show in the startup error box, or nothing
// when the program should end quietly.
std::optional<std::string> run();

// "Không thể khởi động:\n\n{}" — the text of the startup error box.
std::string startup_error_text(const std::string& error);
constexpr const char* ERROR_BOX_CAPTION = "CorvaneDownloader";

}  // namespace tavlo
