# The built-in list of root certificate authorities: Debian's ca-certificates bundle,
# embedded into the engine at build time so that no build ever reads the OS store.
#
#   tavlo_embed_root_certs(TARGET)  adds the generated source (symbols tavlo_root_certs_pem
#                                   and tavlo_root_certs_pem_size) to TARGET, and in builds
#                                   with TAVLO_TEST_ROOTS lets TARGET append the test CA.
set(TAVLO_ROOT_CERTS_FILE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle of public root certificate authorities built into the program")

function(tavlo_embed_root_certs target)
  if(NOT EXISTS ${TAVLO_ROOT_CERTS_FILE})
    message(FATAL_ERROR "${TAVLO_ROOT_CERTS_FILE} is missing: run scripts/setup (package ca-certificates)")
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/root_certs_data.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${TAVLO_ROOT_CERTS_FILE} -DOUT=${out} -DNAME=tavlo_root_certs_pem
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${TAVLO_ROOT_CERTS_FILE} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding root certificates from ${TAVLO_ROOT_CERTS_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  if(TAVLO_TEST_ROOTS)
    target_compile_definitions(${target} PRIVATE TAVLO_TEST_ROOTS=1)
  endif()
endfunction()
