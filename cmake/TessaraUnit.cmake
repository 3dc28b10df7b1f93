# tessara_unit(NAME [DEPS ...] [PKG ...] [HEADERS ...]): a static library of
# every .cpp in the calling folder.  Headers are included by their path from
# the source root, as in #include "engine/shell/settings.h".  PKG links a
# pkg-config package; HEADERS takes only its headers, for a library the unit
# opens on first use through platform/loader.
function(tessara_unit name)
  cmake_parse_arguments(U "" "" "DEPS;PKG;HEADERS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  if(_src)
    add_library(${name} STATIC ${_src})
    set(_scope PUBLIC)
  else()
    # A unit with no code yet still links, so that its users build.
    add_library(${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${name} ${_scope} "${CMAKE_SOURCE_DIR}")
  foreach(_pkg IN LISTS U_PKG)
    string(MAKE_C_IDENTIFIER "${_pkg}" _id)
    if(NOT TARGET PkgConfig::${_id})
      pkg_check_modules(${_id} REQUIRED IMPORTED_TARGET GLOBAL ${_pkg})
    endif()
    target_link_libraries(${name} ${_scope} PkgConfig::${_id})
  endforeach()
  foreach(_pkg IN LISTS U_HEADERS)
    string(MAKE_C_IDENTIFIER "${_pkg}" _id)
    if(NOT TARGET PkgConfig::${_id})
      pkg_check_modules(${_id} REQUIRED IMPORTED_TARGET GLOBAL ${_pkg})
    endif()
    target_include_directories(${name} ${_scope}
                               $<TARGET_PROPERTY:PkgConfig::${_id},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${name} ${_scope} $<TARGET_PROPERTY:PkgConfig::${_id},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
  target_link_libraries(${name} ${_scope} ${U_DEPS})
endfunction()

# Every test has a bound of its own, so that a hang fails that test instead
# of stalling the whole run.  Sanitized builds run several times slower.
if(TESSARA_SANITIZE)
  set(_tessara_default_timeout 900)
else()
  set(_tessara_default_timeout 300)
endif()
set(TESSARA_TEST_TIMEOUT ${_tessara_default_timeout} CACHE STRING "Seconds each test may run before it fails")

# tessara_tests(PREFIX DEPS ...): one GoogleTest program per *_test.cpp in the
# calling folder, each linked with the shared test support.
function(tessara_tests prefix)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(_t IN LISTS _tests)
    get_filename_component(_n "${_t}" NAME_WE)
    set(_exe "${prefix}_${_n}")
    add_executable(${_exe} "${_t}")
    target_link_libraries(${_exe} PRIVATE tessara_test_support ${T_DEPS} GTest::gtest_main GTest::gmock)
    # A program that starts neither the engine, another process nor a
    # print server runs in-process only: labelled "quick"
    # (ctest -L quick runs only those).
    file(READ "${_t}" _text)
    set(_labels "")
    if(NOT _text MATCHES "run_tessara|tessara_exe|run_process|startup_sandbox|cups_suite|cups_fixture|fork\\(|posix_spawn")
      set(_labels quick)
    endif()
    # A file whose every test starts its own engine and services in a
    # sandbox of its own, and keeps nothing in the test program's process,
    # says so in a line "// Each test runs in its own sandbox"; scripts/test-whole
    # does not run such a program a second time as a whole (label "sandboxed").
    if(_text MATCHES "// Each test runs in its own sandbox")
      list(APPEND _labels sandboxed)
    endif()
    # A file whose tests run long by design (a load test) says so in a line
    # "// Test time-out: N seconds"; the sanitizers' factor applies to it too.
    # Its tests are also started first (a cost by the bound, for a run with
    # no times recorded yet): the run then does not end on a long test
    # started last.
    set(_timeout ${TESSARA_TEST_TIMEOUT})
    set(_cost 0)
    if(_text MATCHES "// Test time-out: ([0-9]+) seconds")
      set(_cost ${CMAKE_MATCH_1})
      math(EXPR _timeout "${CMAKE_MATCH_1} * ${TESSARA_TEST_TIMEOUT} / ${_tessara_default_timeout}")
    endif()
    # Tests see only the fonts of the packages scripts/setup installs.
    gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${_timeout}
                 COST ${_cost}
                 ENVIRONMENT "LC_ALL=C.UTF-8"
                 ENVIRONMENT_MODIFICATION "FONTCONFIG_FILE=set:${CMAKE_SOURCE_DIR}/tests/support/fonts.conf"
                 LABELS "${_labels}")
  endforeach()
endfunction()
