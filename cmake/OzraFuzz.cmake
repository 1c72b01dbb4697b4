# libFuzzer targets: one program per <dir>/*_fuzz.cpp, named after its file
# and linked with the libraries after LIBS and with those that follow its name
# after EACH (NAME lib... NAME lib...). Where EACH is given, a target that it
# does not name fails the configuration, so that a new reader states what it
# drives. The programs of every folder land in one folder of the build,
# fuzzers/, where scripts/fuzz and scripts/coverage run them by name. Built with clang and -fsanitize=fuzzer-no-link on the
# whole build (scripts/fuzz) or with coverage mapping (scripts/coverage).
function(ozra_fuzz_targets dir)
  cmake_parse_arguments(F "" "" "LIBS;INCLUDES;EACH" ${ARGN})
  set(current "")
  foreach(word ${F_EACH})
    if(word MATCHES "_fuzz$")
      set(current ${word})
      set(own_${current} "")
    else()
      list(APPEND own_${current} ${word})
    endif()
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    if(F_EACH AND NOT DEFINED own_${name})
      message(FATAL_ERROR "fuzz target ${name} names no libraries in ozra_fuzz_targets(... EACH ...)")
    endif()
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
    target_link_libraries(${name} PRIVATE ${F_LIBS} ${own_${name}})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  endforeach()
endfunction()
