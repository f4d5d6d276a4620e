# tavlo_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>...)
#
# Every include is spelled as the file's path from the repository root ("core/util/text.h",
# "gui/ui.h", "tests/support/temp_dir.h"). The repository root itself is on no include path:
# each target gets a root of its own in the build tree that holds only the folders named here,
# each at its own path, so a target sees its folders and those of the targets it links, and an
# include against the grain fails to compile. The folders are symbolic links; on a host without
# them the root is the repository (every folder visible; the link order stays strict).
function(tavlo_include_root target scope)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(linked TRUE)
  foreach(folder ${ARGN})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC RESULT failed)
    if(failed)
      set(linked FALSE)
    endif()
  endforeach()
  if(linked)
    target_include_directories(${target} ${scope} ${root})
  else()
    message(STATUS "${target}: no symbolic links here, its include root is the repository")
    target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR})
  endif()
endfunction()
