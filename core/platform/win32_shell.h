// Starting a program through the shell (ShellExecuteExW), which asks the user for
// administrator rights when the program's manifest requires them; CreateProcessW refuses
// such a program with ERROR_ELEVATION_REQUIRED instead.
#pragma once

#include <string>

#include "core/platform/platform.h"

namespace tavlo::platform {

// Starts program with no arguments in working_dir ("": this process's) through the
// shell's default verb, without waiting for it. A refused consent prompt is an error
// (ERROR_CANCELLED).
IoStatus shell_start(const std::string& program, const std::string& working_dir);

}  // namespace tavlo::platform
