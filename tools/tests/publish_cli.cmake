# The publishing commands end to end through the built tool: tavlo publish, tavlo launcher
# and tavlo inspect on a published folder, with their exit codes and messages.
# Usage: cmake -DTAVLO=<tool> -DWORK=<scratch folder> -P publish_cli.cmake
set(failed "")

# run(<expected rc> <out var prefix> args...): runs the tool, keeps stdout/stderr in
# <prefix>_out / <prefix>_err, records a failure when the exit code differs.
function(run rc prefix)
  execute_process(COMMAND ${TAVLO} ${ARGN} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
  if(NOT "${got}" STREQUAL "${rc}")
    list(JOIN ARGN " " shown)
    set(failed "${failed}tavlo ${shown}: exit code ${got}, expected ${rc}\n--- stdout ---\n${out}--- stderr ---\n${err}\n" PARENT_SCOPE)
  endif()
endfunction()

function(expect_match text regex what)
  if(NOT "${text}" MATCHES "${regex}")
    set(failed "${failed}${what}: \"${text}\" does not match \"${regex}\"\n" PARENT_SCOPE)
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
set(src ${WORK}/src)
set(out ${WORK}/out)
file(WRITE ${src}/bin/Corvane.exe "MZ game")
file(WRITE ${src}/cfg/user.ini "volume=3\n")
file(WRITE ${src}/data/a.pak "0123456789abcdef0123")
file(WRITE ${src}/empty.dat "")

# Repeated --install-once options before the positional arguments take one value each.
run(0 pub publish --install-once cfg/*.ini --install-once saves/** ${src} ${out}
    --product Corvane --launch bin/Corvane.exe --chunk-size 8 --generated-at build-1)
expect_match("${pub_out}" "^published 4 files, 36 bytes \\(36 B\\), 2 with chunk hashes\n" "publish summary")
expect_match("${pub_out}" "\ngenerated_at: build-1\n" "publish summary")
expect_match("${pub_err}" "warning: --install-once saves/\\*\\* matched no file" "unused glob warning")

run(0 ok inspect ${out})
expect_match("${ok_out}" "\nfiles with chunk hashes: 2\n" "inspect summary")
expect_match("${ok_out}" "\nobjects: all 4 in [^\n]*static with their listed sizes and hashes\n$" "inspect objects")

file(REMOVE ${out}/static/cfg/user.ini)
file(WRITE ${out}/static/data/a.pak "short")
run(1 broken inspect ${out})
expect_match("${broken_out}" "\nmissing: cfg/user.ini\nwrong size: data/a.pak is 5 bytes, the manifest says 20\n$"
             "inspect problems")
expect_match("${broken_err}" "^tavlo inspect: 2 of 4 objects in [^\n]* are missing or not as listed\n$" "inspect error")

# Publishing again repairs the objects.
run(0 again publish ${src} ${out} --product Corvane --launch bin/Corvane.exe)
run(0 repaired inspect ${out})

# The version text is not NUL-terminated in this file: refused unless the check is skipped.
file(WRITE ${WORK}/CorvaneDownloader.exe "MZ\n1.0.1\n")
run(1 refused launcher ${WORK}/CorvaneDownloader.exe ${out} --version 1.0.1)
expect_match("${refused_err}" "^tavlo launcher: the text \"1.0.1\" does not occur in [^\n]*use --no-version-check\\)\n$"
             "launcher version check")
run(0 launcher launcher ${WORK}/CorvaneDownloader.exe ${out} --version 1.0.1 --no-version-check)
expect_match("${launcher_out}" "\npath: launcher/1.0.1/CorvaneDownloader.exe\nhash: b3:[0-9a-f]+\n$" "launcher output")
expect_match("${launcher_err}" "warning: the text \"1.0.1\" does not occur" "launcher version warning")
run(0 with_launcher inspect ${out})
expect_match("${with_launcher_out}" "\nlauncher: version 1.0.1, launcher/1.0.1/CorvaneDownloader.exe\n$" "inspect launcher")
run(1 bad_version launcher ${WORK}/CorvaneDownloader.exe ${out} --version 1.0)
expect_match("${bad_version_err}" "^tavlo launcher: the version 1.0 is not of the form X.Y.Z\n$" "launcher version")

# Refusals: exit code 1 and one line naming the problem; usage errors exit with 2.
run(1 no_launch publish ${src} ${WORK}/out2 --product Corvane --launch bin/Missing.exe)
expect_match("${no_launch_err}" "^tavlo publish: the launch target bin/Missing.exe is not a file in the source folder\n$"
             "missing launch target")
run(1 zero publish ${src} ${WORK}/out2 --product Corvane --launch bin/Corvane.exe --content-base ../x)
expect_match("${zero_err}" "^tavlo publish: the content base ../x must be" "content base")
run(2 usage publish ${src} ${WORK}/out2 --launch bin/Corvane.exe)
run(2 usage0 publish ${src} ${WORK}/out2 --product Corvane --launch bin/Corvane.exe --chunk-size 0)

if(failed)
  message(FATAL_ERROR "${failed}")
endif()
file(REMOVE_RECURSE ${WORK})
