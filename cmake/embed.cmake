# The build-time compressor: gzip and brotli forms and the content tag of each embedded file.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(kestrove_precompress ${CMAKE_CURRENT_LIST_DIR}/precompress.cpp)
target_link_libraries(kestrove_precompress PRIVATE ZLIB::ZLIB PkgConfig::BROTLIENC OpenSSL::Crypto)

# Files of these kinds get compressed forms; the others only a content tag.
set(KESTROVE_COMPRESSIBLE "\\.(html|css|js|mjs|json|svg|ico|txt|map)$")

# Embeds files into the executable: a generated source pulls each file's bytes in with
# the assembler's .incbin, so even large files cost nothing at configure time. Each item is
# a path relative to root, or NAME=ABSOLUTE_PATH for a file made by the build (embedded
# under NAME). Beside each file go its gzip and brotli forms (empty when not worth sending)
# and its content tag, made at build time by kestrove_precompress.
function(kestrove_embed target root)
  set(out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  set(body "#include \"core/embedded.hpp\"\n")
  set(table "")
  set(deps)
  set(i 0)
  foreach(rel ${ARGN})
    set(sym "kestrove_${target}_${i}")
    if(rel MATCHES "^([^=]+)=(.+)$")
      set(rel ${CMAKE_MATCH_1})
      set(file ${CMAKE_MATCH_2})
    else()
      set(file ${root}/${rel})
    endif()
    set(pre ${CMAKE_BINARY_DIR}/precompressed/${target}/${rel})
    get_filename_component(predir ${pre} DIRECTORY)
    set(only)
    if(NOT rel MATCHES "${KESTROVE_COMPRESSIBLE}")
      set(only --tag-only)
    endif()
    add_custom_command(OUTPUT ${pre}.gz ${pre}.br ${pre}.tag
      COMMAND ${CMAKE_COMMAND} -E make_directory ${predir}
      COMMAND kestrove_precompress ${file} ${pre}.gz ${pre}.br ${pre}.tag ${only}
      DEPENDS ${file} kestrove_precompress
      COMMENT "Compressing ${rel}"
      VERBATIM)
    set(forms "")
    foreach(part identity gz br tag)
      set(src ${file})
      set(s ${sym})
      if(NOT part STREQUAL "identity")
        set(src ${pre}.${part})
        set(s ${sym}_${part})
      endif()
      string(APPEND body "__asm__(\".section .rodata\\n.balign 16\\n${s}:\\n.incbin \\\"${src}\\\"\\n${s}_end:\\n.byte 0\\n.previous\\n\");\n")
      string(APPEND body "extern \"C\" const char ${s}[] __asm__(\"${s}\");\nextern \"C\" const char ${s}_end[] __asm__(\"${s}_end\");\n")
      string(APPEND forms ", {${s}, static_cast<std::size_t>(${s}_end - ${s})}")
    endforeach()
    string(APPEND table "  {\"${rel}\"${forms}},\n")
    list(APPEND deps ${file} ${pre}.gz ${pre}.br ${pre}.tag)
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND body "namespace {\nconst kestrove::EmbeddedFile files[] = {\n${table}  {nullptr, {}, {}, {}, {}}\n};\n}\n")
  string(APPEND body "namespace kestrove {\nconst EmbeddedFile* ${target}_files() { return files; }\n}\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${body}" @ONLY)
  add_library(${target} STATIC ${out})
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${deps}")
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# Embeds every file below root (hidden files excepted), by path relative to root, and the
# NAME=ABSOLUTE_PATH items given after it.
function(kestrove_embed_glob target root)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*)
  list(FILTER files EXCLUDE REGEX "(^|/)\\.")
  list(SORT files)
  kestrove_embed(${target} ${root} ${files} ${ARGN})
endfunction()

# The workbench's browser pages are written as several files each (web/pages/NAME: the
# index.html shell, main.js and the modules it imports, styles.css) and assembled into one
# self-contained document by web/pages/build.mjs with the bundler pinned in web/.
find_program(KESTROVE_NODE node REQUIRED)
set(KESTROVE_PAGE_FILES)
foreach(pair "client:index.html" "tool:tool.html")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 page)
  list(GET pair 1 name)
  file(GLOB_RECURSE page_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/pages/${page}/*)
  set(out ${CMAKE_BINARY_DIR}/pages/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${KESTROVE_NODE} ${CMAKE_SOURCE_DIR}/web/pages/build.mjs ${CMAKE_SOURCE_DIR}/web/pages/${page} ${out}
    DEPENDS ${page_srcs} ${CMAKE_SOURCE_DIR}/web/pages/build.mjs ${CMAKE_SOURCE_DIR}/web/package-lock.json
    COMMENT "Assembling the ${page} page"
    VERBATIM)
  list(APPEND KESTROVE_PAGE_FILES "${name}=${out}")
  list(APPEND KESTROVE_PAGE_OUTPUTS ${out})
endforeach()
add_custom_target(kestrove_pages DEPENDS ${KESTROVE_PAGE_OUTPUTS})

foreach(d agent workbench)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/web/${d})
    file(MAKE_DIRECTORY ${CMAKE_SOURCE_DIR}/web/${d})
  endif()
endforeach()
kestrove_embed_glob(kembed_agent ${CMAKE_SOURCE_DIR}/web/agent)
kestrove_embed_glob(kembed_workbench ${CMAKE_SOURCE_DIR}/web/workbench ${KESTROVE_PAGE_FILES})
add_dependencies(kembed_workbench kestrove_pages)
