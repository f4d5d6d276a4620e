// DLLs that are not Known DLLs (loaded by Windows from its own folder whatever the search
// order) are loaded at run time from the system folder only: a DLL named in the import
// table is looked for in the program's folder first, and players start the program from a
// Downloads folder where any site can leave a DLL.
#pragma once

#include <windows.h>

namespace tavlo::platform {

// name (e.g. L"bcrypt.dll") from the system folder, nullptr when it cannot be loaded there;
// never from the program's folder, the working folder or PATH.
HMODULE load_system_dll(const wchar_t* name);

// The address of an export of a system DLL loaded by load_system_dll, nullptr when either is
// missing. The DLL stays loaded for the rest of the process.
FARPROC system_dll_function(const wchar_t* dll, const char* function);

}  // namespace tavlo::platform
