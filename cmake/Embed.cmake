# dsx_embed(target files [ROOT dir] [NAMESPACE ns] [HEADER header]): a static library that holds
# each file as bytes, reachable through ns::embedded("<path below dir>") declared in header; a
# file outside dir by its path in the project ("docs/openapi.yaml"). By default dir is src/dsx,
# ns dsx and header core/embedded.hpp; another program's files take a namespace of their own, so
# that both can be linked into one executable.
function(dsx_embed target files)
  cmake_parse_arguments(EMBED "" "ROOT;NAMESPACE;HEADER" "" ${ARGN})
  if(NOT EMBED_ROOT)
    set(EMBED_ROOT ${CMAKE_SOURCE_DIR}/src/dsx)
  endif()
  if(NOT EMBED_NAMESPACE)
    set(EMBED_NAMESPACE dsx)
  endif()
  if(NOT EMBED_HEADER)
    set(EMBED_HEADER core/embedded.hpp)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DROOT=${EMBED_ROOT} -DPROJECT=${CMAKE_SOURCE_DIR}
            -DNAMESPACE=${EMBED_NAMESPACE} -DHEADER=${EMBED_HEADER}
            "-DFILES=${joined}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake
    COMMENT "Embedding compiled-in documents (${target})"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
endfunction()
