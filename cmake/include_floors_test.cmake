# The floors catch an upward include, by compiler and by scan: the fixture's
# low/ includes mid/, which stands on it. Without the planted file the
# fixture builds, transitive includes (top/ reaching low/ through mid/) too.
cmake_minimum_required(VERSION 3.25)
set(fixture ${CMAKE_CURRENT_LIST_DIR}/include_floors_fixture)
file(REMOVE_RECURSE ${WORK})

function(run dir)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(plant OFF ON)
  set(build ${WORK}/plant-${plant})
  file(MAKE_DIRECTORY ${build})
  run(${build} ${CMAKE_COMMAND} -S ${fixture} -B ${build} -G "${GENERATOR}"
      -DCMAKE_CXX_COMPILER=${CXX} -DPLANT=${plant})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the fixture did not configure (PLANT=${plant}):\n${out}")
  endif()
  run(${build} ${CMAKE_COMMAND} --build ${build})
  set(build_rc_${plant} ${rc})
  set(build_out_${plant} "${out}")
endforeach()

if(NOT build_rc_OFF EQUAL 0)
  message(FATAL_ERROR "the fixture without the upward include failed to build:\n${build_out_OFF}")
endif()
if(build_rc_ON EQUAL 0)
  message(FATAL_ERROR "the upward include low/ -> mid/ compiled:\n${build_out_ON}")
endif()
if(NOT build_out_ON MATCHES "planted\\.cpp" OR NOT build_out_ON MATCHES "mid/mid\\.hpp")
  message(FATAL_ERROR "the build failed, but not on the upward include:\n${build_out_ON}")
endif()

run(${WORK} ${CMAKE_COMMAND} -DTABLE=${WORK}/plant-ON/include-floors.txt -DROOT=${fixture}
    -P ${CMAKE_CURRENT_LIST_DIR}/check_include_floors.cmake)
if(rc EQUAL 0)
  message(FATAL_ERROR "the scan passed the upward include:\n${out}")
endif()
string(REGEX MATCHALL "[a-z_]+/[a-z_]+\\.[a-z]+: #include" flagged "${out}")
if(NOT flagged STREQUAL "low/planted.cpp: #include")
  message(FATAL_ERROR "the scan should flag low/planted.cpp alone:\n${out}")
endif()
message(STATUS "the upward include fails the build and the scan")
