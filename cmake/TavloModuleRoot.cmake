# tavlo_module_root(<target> <module>)
#
# Gives <target> a PUBLIC include root in the build tree holding one entry, <module>, for the
# target's src/ folder, so its headers are included as "<module>/x.h" like core's "util/x.h".
# The entry is a symbolic link; on a host without them it is a copy of the headers, made by
# configure_file so an edited header reruns the configure step.
function(tavlo_module_root target module)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/src)
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${src} ${root}/${module} SYMBOLIC RESULT failed)
  if(failed)
    message(STATUS "${target}: no symbolic links here, headers copied to ${root}/${module}")
    file(GLOB_RECURSE headers RELATIVE ${src} ${src}/*.h)
    foreach(header ${headers})
      configure_file(${src}/${header} ${root}/${module}/${header} COPYONLY)
    endforeach()
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
