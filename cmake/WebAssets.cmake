# The web page, its script and the Alpine.js library are compiled into the node
# program. Run as a script (cmake -P) it checks the library against its
# recorded checksum, joins the page script from its parts (node/assets/ui, in
# the order parts.txt lists), puts the release origin into it, minifies it
# with esbuild (less for the browser to parse before the first screen; the
# parts stay the readable sources), keeps the served script beside the output
# for the asset test and writes the three files as byte arrays; included, it
# offers ozra_web_assets(target). Alpine.js and esbuild are never committed:
# scripts/setup installs them with `npm ci` at the versions of package-lock.json.

set(OZRA_ALPINE_SHA256 3ed1eed252488921df65e363d6715deb04d7f92aaedb9e52199fdf73cb1e0ad3)
set(OZRA_ESBUILD_VERSION 0.28.2)

function(ozra_byte_array name text_hex out_var)
  string(LENGTH "${text_hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${text_hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  set(${out_var} "alignas(16) const unsigned char ${name}[${size} + 1] = {\n${bytes}0};\nconstexpr std::size_t ${name}_SIZE = ${size};\n" PARENT_SCOPE)
endfunction()

# The paths of the script's parts, in the order the list file names them
# (one file name a line; lines starting with # are comments).
function(ozra_script_parts list_file out_var)
  if(NOT EXISTS "${list_file}")
    message(FATAL_ERROR "The page script's part list ${list_file} is missing")
  endif()
  get_filename_component(dir "${list_file}" DIRECTORY)
  file(STRINGS "${list_file}" names REGEX "^[^#]")
  set(paths)
  foreach(name IN LISTS names)
    if(NOT name MATCHES "^[a-z0-9_]+\\.js$")
      message(FATAL_ERROR "${list_file} names '${name}': a part is a lower-case .js file name beside the list")
    endif()
    list(APPEND paths "${dir}/${name}")
  endforeach()
  if(NOT paths)
    message(FATAL_ERROR "${list_file} names no part")
  endif()
  # A part left out of the list would silently be missing from the page.
  file(GLOB present "${dir}/*.js")
  foreach(part IN LISTS present)
    list(FIND paths "${part}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${part} is not named in ${list_file}")
    endif()
  endforeach()
  set(${out_var} ${paths} PARENT_SCOPE)
endfunction()

# The parts one after another. Each must end with a line break, so that no
# part's last line runs into the next part's first (a trailing comment would
# swallow it).
function(ozra_join_script list_file out_var)
  ozra_script_parts("${list_file}" parts)
  set(text "")
  foreach(part IN LISTS parts)
    if(NOT EXISTS "${part}")
      message(FATAL_ERROR "The page script's part ${part} is missing")
    endif()
    file(READ "${part}" content)
    string(LENGTH "${content}" length)
    set(last "")
    if(length GREATER 0)
      math(EXPR at "${length} - 1")
      string(SUBSTRING "${content}" ${at} 1 last)
    endif()
    if(NOT last STREQUAL "\n")
      message(FATAL_ERROR "The page script's part ${part} does not end with a line break")
    endif()
    string(APPEND text "${content}")
  endforeach()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${ALPINE}")
    message(FATAL_ERROR "Alpine.js is missing at ${ALPINE}: run scripts/setup (npm ci) first")
  endif()
  file(SHA256 "${ALPINE}" sum)
  if(NOT sum STREQUAL OZRA_ALPINE_SHA256)
    message(FATAL_ERROR "Alpine.js at ${ALPINE} has sha256 ${sum}, expected ${OZRA_ALPINE_SHA256} (alpinejs 3.14.9): run scripts/setup (npm ci)")
  endif()
  if(NOT EXISTS "${ESBUILD}")
    message(FATAL_ERROR "esbuild is missing at ${ESBUILD}: run scripts/setup (npm ci) first")
  endif()
  execute_process(COMMAND "${ESBUILD}" --version OUTPUT_VARIABLE esbuild_version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE esbuild_status ERROR_QUIET)
  if(NOT esbuild_status EQUAL 0 OR NOT esbuild_version STREQUAL OZRA_ESBUILD_VERSION)
    message(FATAL_ERROR "esbuild at ${ESBUILD} reports '${esbuild_version}', expected ${OZRA_ESBUILD_VERSION}: run scripts/setup (npm ci)")
  endif()
  file(READ "${PAGE}" page_hex HEX)
  ozra_join_script("${SCRIPT_PARTS}" script_text)
  string(FIND "${script_text}" "@OZRA_RELEASE_ORIGIN@" marker)
  if(marker EQUAL -1)
    message(FATAL_ERROR "The parts of ${SCRIPT_PARTS} do not name @OZRA_RELEASE_ORIGIN@")
  endif()
  string(REPLACE "@OZRA_RELEASE_ORIGIN@" "${RELEASE_ORIGIN}" script_text "${script_text}")
  file(WRITE "${OUTPUT}.joined.js" "${script_text}")
  # A classic script: its top-level names stay as written (the page's markup
  # and the desktop shell call them), only local names are shortened; texts
  # keep their UTF-8 bytes.
  execute_process(COMMAND "${ESBUILD}" "${OUTPUT}.joined.js" --minify --charset=utf8 --target=es2020
                          --log-level=warning "--outfile=${SCRIPT_OUTPUT}.new"
                  RESULT_VARIABLE minify_status ERROR_VARIABLE minify_errors)
  file(REMOVE "${OUTPUT}.joined.js")
  if(NOT minify_status EQUAL 0)
    file(REMOVE "${SCRIPT_OUTPUT}.new")
    message(FATAL_ERROR "esbuild could not minify the page script joined from ${SCRIPT_PARTS}:\n${minify_errors}")
  endif()
  file(RENAME "${SCRIPT_OUTPUT}.new" "${SCRIPT_OUTPUT}")
  file(READ "${SCRIPT_OUTPUT}" script_hex HEX)
  file(READ "${ALPINE}" alpine_hex HEX)
  ozra_byte_array(PAGE_BYTES "${page_hex}" page_array)
  ozra_byte_array(SCRIPT_BYTES "${script_hex}" script_array)
  ozra_byte_array(ALPINE_BYTES "${alpine_hex}" alpine_array)
  file(WRITE "${OUTPUT}.new" "// Generated from node/assets and Alpine.js at build time.
#include \"app/web_assets/embedded.hpp\"

namespace ozra::app::web_assets {
namespace {
${page_array}${script_array}${alpine_array}}  // namespace

std::string_view page_html() { return {reinterpret_cast<const char*>(PAGE_BYTES), PAGE_BYTES_SIZE}; }
std::string_view ui_script() { return {reinterpret_cast<const char*>(SCRIPT_BYTES), SCRIPT_BYTES_SIZE}; }
std::string_view alpine_script() { return {reinterpret_cast<const char*>(ALPINE_BYTES), ALPINE_BYTES_SIZE}; }

}  // namespace ozra::app::web_assets
")
  file(RENAME "${OUTPUT}.new" "${OUTPUT}")
  return()
endif()

set(OZRA_RELEASE_ORIGIN "https://ozra.network" CACHE STRING
  "The release host's origin: the page's release check reads /downloads/latest.json there and its policy admits it")
if(NOT OZRA_RELEASE_ORIGIN MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "OZRA_RELEASE_ORIGIN must be an https origin without path, got '${OZRA_RELEASE_ORIGIN}'")
endif()
set(OZRA_ALPINE_JS ${CMAKE_SOURCE_DIR}/node_modules/alpinejs/dist/cdn.min.js CACHE FILEPATH
  "Alpine.js 3.14.9 as the npm package publishes it (scripts/setup installs it)")
set(OZRA_ESBUILD ${CMAKE_SOURCE_DIR}/node_modules/esbuild/bin/esbuild CACHE FILEPATH
  "esbuild ${OZRA_ESBUILD_VERSION}, the page script's minifier (scripts/setup installs it)")

function(ozra_web_assets target assets_dir)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated/${target})
  set(out ${dir}/embedded_assets.cpp)
  # The served script as the build made it, read by the asset test.
  set(script_out ${dir}/ozra-ui.js)
  # A missing library or minifier is named by the script at build time, not by
  # the build tool.
  set(npm_dependencies)
  foreach(file IN ITEMS ${OZRA_ALPINE_JS} ${OZRA_ESBUILD})
    if(EXISTS ${file})
      list(APPEND npm_dependencies ${file})
    endif()
  endforeach()
  # A changed part re-embeds; a changed list re-reads the parts it names.
  set(script_list ${assets_dir}/ui/parts.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script_list})
  ozra_script_parts(${script_list} script_parts)
  add_custom_command(OUTPUT ${out} ${script_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -DPAGE=${assets_dir}/node.html -DSCRIPT_PARTS=${script_list}
            -DALPINE=${OZRA_ALPINE_JS} -DESBUILD=${OZRA_ESBUILD} -DRELEASE_ORIGIN=${OZRA_RELEASE_ORIGIN}
            -DOUTPUT=${out} -DSCRIPT_OUTPUT=${script_out}
            -P ${CMAKE_SOURCE_DIR}/cmake/WebAssets.cmake
    DEPENDS ${assets_dir}/node.html ${script_list} ${script_parts} ${npm_dependencies} ${CMAKE_SOURCE_DIR}/cmake/WebAssets.cmake
    COMMENT "Checking Alpine.js and embedding the web page"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_compile_definitions(${target} PRIVATE OZRA_RELEASE_ORIGIN="${OZRA_RELEASE_ORIGIN}")
endfunction()
