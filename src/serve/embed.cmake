# Writes OUT, a C++ source that holds the page files of DIR (NAMES, comma
# separated) as raw string literals, so the program serves its page without
# reading a file. @default_n@ in a file is the support points every front end
# takes by default, points::default_n, put in as the program starts.
# Run with cmake -DDIR=... -DNAMES=... -DOUT=... -P embed.cmake.
set(delimiter "velmora_page")
string(REPLACE "," ";" names "${NAMES}")
set(literals "")
set(entries "")
foreach(name IN LISTS names)
  file(READ "${DIR}/${name}" body)
  string(FIND "${body}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} holds the raw string delimiter ${delimiter}")
  endif()
  get_filename_component(ext "${name}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".json")
    set(type "application/json")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "no content type for ${name}")
  endif()
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(REPLACE "@default_n@" ")${delimiter}\" + std::to_string(points::default_n) + R\"${delimiter}(" body "${body}")
  string(APPEND literals "const std::string ${id} = std::string(R\"${delimiter}(${body})${delimiter}\");\n")
  string(APPEND entries "    PageFile{\"${path}\", \"${type}\", ${id}},\n")
endforeach()
list(LENGTH names count)
file(WRITE "${OUT}.tmp" "// Made by src/serve/embed.cmake from src/serve/page: edit those files, not this one.
#include \"serve/page.hpp\"

#include <array>
#include <string>

#include \"points/points.hpp\"

namespace serve {
namespace {

${literals}
const std::array<PageFile, ${count}> files = {
${entries}};

}  // namespace

std::span<const PageFile> page_files() { return files; }

}  // namespace serve
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
