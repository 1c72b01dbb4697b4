# libFuzzer targets: one program per <dir>/*_fuzz.cpp, named after its file
# and linked with the libraries after LIBS. The programs of every folder land
# in one folder of the build, fuzzers/, where scripts/fuzz and scripts/coverage
# run them by name. Built with clang and -fsanitize=fuzzer-no-link on the
# whole build (scripts/fuzz) or with coverage mapping (scripts/coverage).
function(ozra_fuzz_targets dir)
  cmake_parse_arguments(F "" "" "LIBS;INCLUDES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  endforeach()
endfunction()
