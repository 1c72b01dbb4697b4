# One static library per source folder. Sources are globbed so that adding a
# file to a module needs no edit here; a folder without sources yet becomes an
# interface library so that dependents can already name it.
function(ozra_module name dir)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${OZRA_SRC_ROOT})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    ozra_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${OZRA_SRC_ROOT})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# Test programs, their helper libraries and the shared precompiled header: all
# compile with the same options, so that the header stays usable by each.
function(ozra_test_code target)
  separate_arguments(options UNIX_COMMAND "${OZRA_TEST_CODE_OPTIONS}")
  target_compile_options(${target} PRIVATE ${options})
endfunction()

# Libraries, test programs and the benchmarks compile their sources in
# batches, each batch as one unit: GoogleTest, Asio and Beast are then parsed,
# and their templates instantiated and compiled, once per batch instead of once
# per file. That is most of what a cold build spends. In a batch a file-local
# overload of one file can silently take calls meant for another file's
# helper: scripts/check_unity runs before any batch compiles and fails on such
# a pair (ozra_unity_check below). 0 or 1 compiles each file alone.
set(OZRA_UNITY_BATCH "8" CACHE STRING "Sources of a target compiled as one unit; 0 or 1 compiles each alone")
function(ozra_unity target)
  if(OZRA_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${OZRA_UNITY_BATCH})
    set_property(GLOBAL APPEND PROPERTY OZRA_UNITY_TARGETS ${target})
    # GCC takes every file of a batch for a header, and so warns on each
    # coroutine frame that holds a type of the file's anonymous namespace.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Writes which sources of each batched program share its batches into
# unity_programs.txt, and makes every batched program wait for
# scripts/check_unity, which fails on same-named file-local functions of two
# of them. Called once all programs and compile-alone files are known.
function(ozra_unity_check)
  get_property(targets GLOBAL PROPERTY OZRA_UNITY_TARGETS)
  if(NOT targets)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(manifest "")
  set(sources_checked "")
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      if(NOT source MATCHES "\\.cpp$")
        continue()
      endif()
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
      # Generated sources (embedded data) do not exist yet when the check
      # runs, so they compile alone.
      get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
      if(generated)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
      # Only what CMake puts in a batch: it leaves out files marked to
      # compile alone and files with options of their own.
      set(alone ${generated})
      foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
          INCLUDE_DIRECTORIES)
        get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(alone ON)
        endif()
      endforeach()
      if(NOT alone)
        string(APPEND manifest "${target}\t${path}\n")
        list(APPEND sources_checked ${path})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES sources_checked)
  set(list ${CMAKE_BINARY_DIR}/unity_programs.txt)
  file(CONFIGURE OUTPUT ${list} CONTENT "${manifest}")
  set(stamp ${CMAKE_BINARY_DIR}/unity_programs.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_unity ${list} ${stamp}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/check_unity ${list} ${sources_checked}
    COMMENT "Checking batched sources for same-named file-local functions" VERBATIM)
  add_custom_target(ozra_check_unity DEPENDS ${stamp})
  foreach(target ${targets})
    add_dependencies(${target} ozra_check_unity)
  endforeach()
endfunction()

# Files named in LIST (one path a line, relative to BASE; "#" starts a comment)
# compile alone: their file-local names clash with another file of the same
# program, or they need a translation unit of their own.
function(ozra_unity_opt_out list base)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines)
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      # A file renamed or removed on another branch must not stop the
      # configure; the warning says which line to drop.
      if(NOT EXISTS ${base}/${line})
        message(WARNING "${list}: no file ${line}; drop the line")
        continue()
      endif()
      set_source_files_properties(${base}/${line} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# One GoogleTest executable per test folder, linked against the given modules.
# THREADS marks a suite whose cases run code on more than one thread: its
# cases carry the CTest label "threads" and the ThreadSanitizer build runs them.
function(ozra_test_suite name dir)
  cmake_parse_arguments(T "THREADS" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT srcs OR NOT OZRA_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${OZRA_SRC_ROOT} ${OZRA_TEST_ROOT})
  target_link_libraries(${name} PRIVATE ${T_DEPS} ozra_test_support GTest::gtest GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM ozra_test_pch)
  ozra_test_code(${name})
  ozra_unity(${name})
  set(labels "")
  if(T_THREADS)
    set(labels LABELS threads)
    ozra_thread_suite(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "OZRA_TEST_DATA=${OZRA_TEST_ROOT}/data" ${labels})
endfunction()

# The test programs of the suites whose cases run on more than one thread:
# the target ozra_thread_tests builds them (and what they start), and no other.
function(ozra_thread_suite target)
  set_property(GLOBAL APPEND PROPERTY OZRA_THREAD_SUITES ${target})
endfunction()
function(ozra_thread_suites_target)
  get_property(targets GLOBAL PROPERTY OZRA_THREAD_SUITES)
  add_custom_target(ozra_thread_tests)
  if(targets)
    add_dependencies(ozra_thread_tests ${targets})
  endif()
endfunction()
