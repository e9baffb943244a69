# Each folder reaches only the folders its DEPS name (halvi_module). Two
# checks: every source against the table read from the link graph, and a
# small project with a planted upward include that must not compile.
halvi_write_include_floors(${CMAKE_BINARY_DIR}/include-floors.txt)
add_test(NAME include_floors_scan
  COMMAND ${CMAKE_COMMAND} -DTABLE=${CMAKE_BINARY_DIR}/include-floors.txt -DROOT=${CMAKE_SOURCE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_include_floors.cmake)
add_test(NAME include_floors_planted
  COMMAND ${CMAKE_COMMAND} -DWORK=${CMAKE_BINARY_DIR}/include-floors-fixture "-DGENERATOR=${CMAKE_GENERATOR}"
          -DCXX=${CMAKE_CXX_COMPILER} -P ${CMAKE_SOURCE_DIR}/cmake/include_floors_test.cmake)
set_tests_properties(include_floors_scan include_floors_planted PROPERTIES TIMEOUT 120 LABELS unit)
