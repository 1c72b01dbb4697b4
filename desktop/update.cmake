# The desktop's self-updater: a library without GTK, and its tests.
find_package(CURL REQUIRED)
pkg_check_modules(LibArchive REQUIRED IMPORTED_TARGET libarchive)

# The running version is the node's own version constant, read from its header.
file(STRINGS ${CMAKE_SOURCE_DIR}/node/src/app/explorer/status_view.hpp ozra_version_line
  REGEX "APP_VERSION = \"[^\"]+\"")
string(REGEX REPLACE ".*APP_VERSION = \"([^\"]+)\".*" "\\1" ozra_node_version "${ozra_version_line}")
if(NOT ozra_node_version)
  message(FATAL_ERROR "could not read APP_VERSION from node/src/app/explorer/status_view.hpp")
endif()
if(DEFINED OZRA_RELEASE_ORIGIN)
  set(ozra_update_endpoint_default "${OZRA_RELEASE_ORIGIN}/downloads/desktop/latest.json")
else()
  set(ozra_update_endpoint_default "https://ozra.network/downloads/desktop/latest.json")
endif()
set(OZRA_DESKTOP_UPDATE_ENDPOINT "${ozra_update_endpoint_default}" CACHE STRING
  "HTTPS address of the desktop release manifest")
set(OZRA_DESKTOP_UPDATE_PUBLIC_KEY "" CACHE STRING
  "The minisign public key that signs desktop releases: base64 of the key file, or its key line")
if(NOT OZRA_DESKTOP_UPDATE_ENDPOINT MATCHES "^https://")
  message(FATAL_ERROR "OZRA_DESKTOP_UPDATE_ENDPOINT must be an https address")
endif()

file(GLOB_RECURSE ozra_desktop_update_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/update/*.cpp)
add_library(ozra_desktop_update STATIC ${ozra_desktop_update_srcs})
target_include_directories(ozra_desktop_update PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(ozra_desktop_update PUBLIC ozra_base ozra_json
  PRIVATE ozra_consensus OpenSSL::Crypto CURL::libcurl PkgConfig::LibArchive)
ozra_unity(ozra_desktop_update)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/update/update_settings.cpp PROPERTIES
  COMPILE_DEFINITIONS "OZRA_DESKTOP_UPDATE_ENDPOINT=\"${OZRA_DESKTOP_UPDATE_ENDPOINT}\";OZRA_DESKTOP_VERSION=\"${ozra_node_version}\";OZRA_DESKTOP_UPDATE_PUBLIC_KEY=\"${OZRA_DESKTOP_UPDATE_PUBLIC_KEY}\"")

if(OZRA_BUILD_TESTS)
  file(GLOB ozra_desktop_update_test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/update/*.cpp)
  add_executable(desktop_update_tests ${ozra_desktop_update_test_srcs})
  target_include_directories(desktop_update_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  # The release host, keys and archives come from the desktop tests' support library.
  target_link_libraries(desktop_update_tests PRIVATE ozra_desktop_update ozra_desktop_test_support ozra_test_support
    PkgConfig::LibArchive GTest::gtest GTest::gtest_main)
  ozra_unity(desktop_update_tests)
  add_dependencies(desktop_update_tests ozra-sidecar)
  target_compile_definitions(desktop_update_tests PRIVATE OZRA_SIDECAR_PATH="$<TARGET_FILE:ozra-sidecar>")
  gtest_discover_tests(desktop_update_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threads)
  ozra_thread_suite(desktop_update_tests)
endif()
