#!/usr/bin/env python3
"""scripts/check-banned on planted trees: what it must report, what it must let pass."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "check-banned")

# (file, content, expected report lines); every file is planted in one tree.
CASES = [
    # Calls of the free functions, global or std::, after a keyword or an operator.
    ("core/a/calls.cpp",
     "int fd = ::open(p, 0);\n"
     "void f() { std::remove(name); }\n"
     "bool g() { return rename(a, b) == 0 && system(\"x\") == 0; }\n",
     ["core/a/calls.cpp:1: open(", "core/a/calls.cpp:2: remove(",
      "core/a/calls.cpp:3: rename(", "core/a/calls.cpp:3: system("]),
    # Whole identifiers, wherever they stand in code.
    ("gui/console/keys.cpp",
     "auto old = std::signal(SIGINT, h);\n"
     "if (isatty(0)) {}\n"
     "namespace fs = std::filesystem;\n",
     ["gui/console/keys.cpp:1: signal", "gui/console/keys.cpp:2: isatty",
      "gui/console/keys.cpp:3: std::filesystem"]),
    # Members, declarations of members and qualified definitions of that name pass.
    ("tools/members.cpp",
     "auto f = platform::File::open(p, m);\n"
     "log.open(p); ptr->remove(k);\n"
     "static std::optional<RateLog> open(const std::string& path);\n"
     "bool Store::rename(const std::string& to) { return true; }\n",
     []),
    # Comments, string literals and longer names are not the identifier.
    ("app/prose.cpp",
     "// isatty, getenv and fork are mentioned here\n"
     "/* std::filesystem\n   fopen */ const char* s = \"signal(\";\n"
     "int signals = my_getenv(\"open(\"); char c = 'x';\n",
     []),
    # A marked line passes; the next unmarked one does not.
    ("app/allowed.cpp",
     "auto v = std::getenv(\"X\");  // banned-ok: read before the platform layer exists\n"
     "auto w = std::getenv(\"Y\");\n",
     ["app/allowed.cpp:2: getenv"]),
    # Window APIs are not on the list; process starts are, in windows code too.
    ("gui/win32/window.cpp",
     "ShowWindow(h, SW_SHOW);\nShellExecuteW(nullptr, L\"open\", f, nullptr, nullptr, SW_SHOW);\n",
     ["gui/win32/window.cpp:2: ShellExecuteW"]),
    # The platform layer, tests and the Windows end-to-end driver are not read.
    ("core/platform/posix.cpp", "int r = fdatasync(fd); ::open(p, 0);\n", []),
    ("core/tests/x_test.cpp", "std::filesystem::path p; ::open(p, 0);\n", []),
    ("app/win32/e2e/driver.cpp", "HANDLE f = CreateFileW(p, 0, 0, 0, 0, 0, 0);\n", []),
    ("bench/b.cpp", "std::getenv(\"X\");\n", []),
]


def plant(root, files):
    for rel, content in files:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        plant(root, [(rel, content) for rel, content, _ in CASES])
        result = run(root)
        got = sorted(line.split(" (")[0] for line in result.stdout.splitlines())
        want = sorted(line for _, _, expected in CASES for line in expected)
        if got != want:
            failures.append(f"reported {got}\n  expected {want}")
        if result.returncode != 1:
            failures.append(f"exit code {result.returncode} with hits, expected 1")
        if "(files: platform::File)" not in result.stdout:
            failures.append("the reason is missing from the report:\n" + result.stdout)

    with tempfile.TemporaryDirectory() as root:
        plant(root, [("core/clean.cpp", "int x = 1;\n")])
        result = run(root)
        if result.returncode != 0 or result.stdout:
            failures.append(f"clean tree: exit {result.returncode}, output {result.stdout!r}")
        bad_list = os.path.join(root, "list.txt")
        with open(bad_list, "w") as f:
            f.write("getenv\n")
        result = run("--list", bad_list, root)
        if result.returncode != 2 or "has no reason" not in result.stderr:
            failures.append(f"entry without a reason: exit {result.returncode}, {result.stderr!r}")

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
