# qy_test(NAME src... LIBS lib... [LABELS label...])
# One GoogleTest executable; its cases are registered one by one with CTest.
# Unit tests carry the label "unit" unless told otherwise; the sanitizer run takes those.
function(qy_test name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE QY_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
