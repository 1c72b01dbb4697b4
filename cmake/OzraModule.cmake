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

# One GoogleTest executable per test folder, linked against the given modules.
function(ozra_test_suite name dir)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT srcs OR NOT OZRA_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${OZRA_SRC_ROOT} ${OZRA_TEST_ROOT})
  target_link_libraries(${name} PRIVATE ${T_DEPS} ozra_test_support GTest::gtest GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM ozra_test_pch)
  ozra_test_code(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "OZRA_TEST_DATA=${OZRA_TEST_ROOT}/data")
endfunction()
