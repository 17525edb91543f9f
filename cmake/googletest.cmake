# GoogleTest from Debian's source package, cross-built with the project's toolchain.
set(DNSGATE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
if(EXISTS ${DNSGATE_GTEST_SOURCE}/CMakeLists.txt)
  add_subdirectory(${DNSGATE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  # A native Windows build may use an installed GoogleTest instead (MSYS2's package).
  find_package(GTest REQUIRED)
endif()

# Links a test program with GoogleTest, its main and the environment that every test program
# runs first (tests/support: GoogleTest's own watcher thread started and running).
function(dnsgate_link_gtest target)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main test_watcher)
endfunction()

# Registers one test program with CTest; each Wine start costs time, so a folder's
# cases live in one program. The test is named after the program, plus the architecture's
# DNSGATE_TEST_SUFFIX (empty on x86). LABELS is "unit" unless the program starts processes of
# its own ("process"), so that `ctest -L unit` runs the fast tests alone.
function(dnsgate_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  dnsgate_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  dnsgate_link_gtest(${name})
  set(_test ${name}${DNSGATE_TEST_SUFFIX})
  add_test(NAME ${_test} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set_tests_properties(${_test} PROPERTIES LABELS "${ARG_LABELS}")
  if(ARG_TIMEOUT)
    set_tests_properties(${_test} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    set_tests_properties(${_test} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
