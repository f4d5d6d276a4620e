#!/usr/bin/env python3
"""scripts/check-pe on small programs built for the occasion, for both Windows targets: one
that imports only listed functions of Known DLLs passes; a Windows 8 function, a DLL that is
no Known DLL, common controls without the manifest that binds them, or the wrong subsystem fail.
"""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "check-pe")

SOURCE = r"""
#include <windows.h>
#include <bcrypt.h>
#include <commctrl.h>
void entry(void) {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
#ifdef WINDOWS8
  GetSystemTimePreciseAsFileTime(&t);
#endif
#ifdef BCRYPT
  BCryptGenRandom(NULL, (PUCHAR)&t, sizeof t, 2);
#endif
#ifdef COMCTL
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
#endif
}
"""

# (what, macros, subsystem asked for, expected exit code, texts the report must hold)
CASES = [
    ("listed functions of a Known DLL", [], "gui", 0, ["imports only listed functions: kernel32.dll (1)"]),
    ("a Windows 8 function", ["WINDOWS8"], "gui", 1,
     ["imports kernel32.dll GetSystemTimePreciseAsFileTime, which is not on scripts/pe/win7-imports.txt"]),
    ("a DLL that is no Known DLL", ["BCRYPT"], "gui", 1,
     ["imports bcrypt.dll, which is no Known DLL of Windows 7", "imports bcrypt.dll BCryptGenRandom"]),
    ("common controls without the manifest", ["COMCTL"], "gui", 1,
     ["imports comctl32.dll without the manifest that binds it side by side"]),
    ("the wrong subsystem", [], "console", 1, ["not a console program"]),
]


def build(arch, macros, folder):
    source = os.path.join(folder, "program.c")
    with open(source, "w") as f:
        f.write(SOURCE)
    exe = os.path.join(folder, "-".join(["program", arch] + macros) + ".exe")
    entry = "_entry" if arch == "i686" else "entry"
    subprocess.run([f"{arch}-w64-mingw32-gcc", "-O1", "-nostdlib", f"-Wl,--entry={entry}", "-Wl,--subsystem,windows",
                    "-D_WIN32_WINNT=0x0602"] + [f"-D{m}" for m in macros] +
                   [source, "-o", exe, "-lkernel32", "-lbcrypt", "-lcomctl32"], check=True)
    return exe


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for arch in ("i686", "x86_64"):
            for what, macros, subsystem, want_code, want_texts in CASES:
                exe = build(arch, macros, folder)
                run = subprocess.run([SCRIPT, exe, arch, subsystem], capture_output=True, text=True)
                report = run.stdout + run.stderr
                missing = [t for t in want_texts if t not in report]
                if run.returncode != want_code or missing:
                    failures += 1
                    print(f"FAIL {arch}, {what}: exit {run.returncode} (want {want_code}), missing {missing}\n{report}")
    cases = 2 * len(CASES)
    print(f"{cases - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
