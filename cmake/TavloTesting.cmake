# GoogleTest: Debian's packaged build natively; built from /usr/src/googletest for mingw.
if(WIN32)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(TAVLO_GTEST_LIBS gmock gtest_main)
else()
  find_package(GTest REQUIRED)
  set(TAVLO_GTEST_LIBS GTest::gmock GTest::gtest_main)
endif()

# Every GoogleTest case is its own ctest test, named <binary>.<Suite>.<Case>, so a slow,
# failing or skipped case shows by name; the cases are listed when ctest starts (PRE_TEST).
# TAVLO_TEST_PER_CASE=OFF registers one ctest test per binary instead: the default of the
# Windows builds, whose tests run under wine64 (scripts/wine-run), where every process start
# costs one to two seconds (four binaries: 18 s as binaries, 169 s as their 82 cases).
include(GoogleTest)
set(per_case ON)
if(CMAKE_CROSSCOMPILING)
  set(per_case OFF)
endif()
option(TAVLO_TEST_PER_CASE "Register each GoogleTest case as its own ctest test" ${per_case})
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run)
endif()

# tavlo_add_test(NAME [UNIT] SOURCES... LIBS ... LABELS ...) builds one test binary and registers
# its cases with ctest, labelled with the binary's name. UNIT marks a binary that starts no server
# and runs no other program (nginx, the fault server, tavlo, openssl, b3sum, a forked second party):
# it gets the label `unit`, and `ctest -L unit` is the loop of seconds.
function(tavlo_add_test name)
  cmake_parse_arguments(T "UNIT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${TAVLO_GTEST_LIBS} tavlo_warnings)
  target_compile_definitions(${name} PRIVATE TAVLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Its own folder's fixtures, spelled from the repository root like every include.
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  tavlo_include_root(${name} PRIVATE ${here})
  set(labels ${name} ${T_LABELS})
  if(T_UNIT)
    list(APPEND labels unit)
  endif()
  if(TAVLO_TEST_PER_CASE)
    gtest_discover_tests(${name} TEST_PREFIX ${name}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
    # Labels are set once the cases are known: a list passed through gtest_discover_tests' PROPERTIES
    # would lose all but its first element.
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_script} "set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# tavlo_add_tests(PREFIX p [FOLDER f] NAMES name... [NOT_UNIT name...] LIBS ...): for each name the
# binary p_name from f/name_test.cpp (f defaults to this folder); every one is UNIT but those named in
# NOT_UNIT, which start servers or other programs.
function(tavlo_add_tests)
  cmake_parse_arguments(T "" "PREFIX;FOLDER" "NAMES;NOT_UNIT;LIBS" ${ARGN})
  set(folder .)
  if(T_FOLDER)
    set(folder ${T_FOLDER})
  endif()
  foreach(name ${T_NAMES})
    set(unit UNIT)
    if(name IN_LIST T_NOT_UNIT)
      set(unit)
    endif()
    tavlo_add_test(${T_PREFIX}_${name} ${unit} SOURCES ${folder}/${name}_test.cpp LIBS ${T_LIBS})
  endforeach()
endfunction()

# tavlo_tests_use_small_disk(BINARY...): these test binaries fill or measure the servers' 1 MiB
# tmpfs. Where one server set serves every binary (one ctest test per binary, as under wine64
# through run-servers) they take turns; elsewhere each test process starts servers of its own.
function(tavlo_tests_use_small_disk)
  if(TAVLO_TEST_PER_CASE)
    return()
  endif()
  foreach(t ${ARGN})
    if(TEST ${t})
      set_tests_properties(${t} PROPERTIES RESOURCE_LOCK tavlo_small_disk)
    endif()
  endforeach()
endfunction()
