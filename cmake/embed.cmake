# Turns every file under an assets folder into a C++ source holding its bytes, and one
# header "embedded_assets.hpp" with a lookup by relative path.
function(kv_embed_assets out_var asset_dir out_dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${asset_dir} ${asset_dir}/*)
  list(FILTER files EXCLUDE REGEX "(^|/)\\.")
  set(sources "")
  set(table "")
  set(decls "")
  set(i 0)
  foreach(rel IN LISTS files)
    set(src ${out_dir}/asset_${i}.cpp)
    add_custom_command(
      OUTPUT ${src}
      COMMAND ${CMAKE_COMMAND} -DIN=${asset_dir}/${rel} -DOUT=${src} -DSYM=kv_asset_${i}
              -P ${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake
      DEPENDS ${asset_dir}/${rel} ${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake
      VERBATIM)
    list(APPEND sources ${src})
    string(APPEND decls "extern const unsigned char kv_asset_${i}[]; extern const unsigned long kv_asset_${i}_size;\n")
    string(APPEND table "  {\"${rel}\", kv_asset_${i}, kv_asset_${i}_size},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(MAKE_DIRECTORY ${out_dir})
  set(index ${out_dir}/embedded_assets_index.cpp)
  file(WRITE ${index}.in
"#include \"embedded_assets.hpp\"\n#include <cstring>\n${decls}\nnamespace kv::assets {\nnamespace {\nstruct Entry { const char* path; const unsigned char* data; unsigned long size; };\nconst Entry kEntries[] = {\n${table}  {nullptr, nullptr, 0},\n};\n}\nstd::optional<std::string_view> find(std::string_view path) {\n  for (const Entry* e = kEntries; e->path; ++e)\n    if (path == e->path) return std::string_view(reinterpret_cast<const char*>(e->data), e->size);\n  return std::nullopt;\n}\n}\n")
  configure_file(${index}.in ${index} COPYONLY)
  file(WRITE ${out_dir}/embedded_assets.hpp.in
"#pragma once\n#include <optional>\n#include <string_view>\nnamespace kv::assets {\n// The bytes of a file under assets/, by its path relative to that folder.\nstd::optional<std::string_view> find(std::string_view path);\n}\n")
  configure_file(${out_dir}/embedded_assets.hpp.in ${out_dir}/embedded_assets.hpp COPYONLY)
  list(APPEND sources ${index})
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
