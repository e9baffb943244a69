# The C++ lint (clang-tidy with .clang-tidy) over the project's own sources,
# and its planted fixture: each rule it checks must fail there.
find_program(HALVI_CLANG_TIDY NAMES clang-tidy-16)
if(HALVI_CLANG_TIDY AND NOT HALVI_SANITIZE)
  add_test(NAME cpp_lint COMMAND ${CMAKE_COMMAND} -E env CLANG_TIDY=${HALVI_CLANG_TIDY}
           ${CMAKE_SOURCE_DIR}/scripts/lint-cpp ${CMAKE_BINARY_DIR})
  add_test(NAME cpp_lint_planted COMMAND ${CMAKE_COMMAND} -E env CLANG_TIDY=${HALVI_CLANG_TIDY}
           sh ${CMAKE_SOURCE_DIR}/cmake/lint_fixture/check.sh)
  # The lint takes every core while it runs; nothing else runs beside it.
  set_tests_properties(cpp_lint PROPERTIES TIMEOUT 1200 LABELS unit RUN_SERIAL ON)
  set_tests_properties(cpp_lint_planted PROPERTIES TIMEOUT 120 LABELS unit)
endif()
