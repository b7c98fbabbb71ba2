# tarn_module(<name> SOURCES ... [DEPS ...]): the static library tarn_<name> for src/<name>.
function(tarn_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tarn_${name} STATIC ${M_SOURCES})
  target_include_directories(tarn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tarn_${name} PUBLIC tarn_thirdparty Threads::Threads ${M_DEPS})
endfunction()

# tarn_test(<name> SOURCES ... [DEPS ...]): the test binary <name>_test, registered with CTest
# (under Wine in the cross build, through CMAKE_CROSSCOMPILING_EMULATOR). On Linux the tests also
# get cpp-httplib and the vendor stand-in for real servers on loopback; code using them is
# guarded with `#if TARN_HAVE_TEST_SERVER`.
function(tarn_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
      TARN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata"
      TARN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(TARGET tarn_httplib)
    target_link_libraries(${name}_test PRIVATE tarn_httplib tarn_standin)
    target_compile_definitions(${name}_test PRIVATE TARN_HAVE_TEST_SERVER=1)
  else()
    target_compile_definitions(${name}_test PRIVATE TARN_HAVE_TEST_SERVER=0)
  endif()
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# Adds every listed subdirectory that exists, so modules join the build by being created.
function(tarn_add_existing)
  foreach(d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
