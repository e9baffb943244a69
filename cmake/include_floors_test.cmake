# The floors catch an upward include, by compiler and by scan: the fixture's
# low/ includes mid/, which stands on it, once by the folder's name and once
# by a relative path. Without a planted file the fixture builds, transitive
# includes (top/ reaching low/ through mid/) too.
cmake_minimum_required(VERSION 3.25)
set(fixture ${CMAKE_CURRENT_LIST_DIR}/include_floors_fixture)
file(REMOVE_RECURSE ${WORK})

function(run dir)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(plant OFF UPWARD RELATIVE)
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
  message(FATAL_ERROR "the fixture without a planted include failed to build:\n${build_out_OFF}")
endif()
if(build_rc_UPWARD EQUAL 0)
  message(FATAL_ERROR "the upward include low/ -> mid/ compiled:\n${build_out_UPWARD}")
endif()
if(NOT build_out_UPWARD MATCHES "planted\\.cpp" OR NOT build_out_UPWARD MATCHES "mid/mid\\.hpp")
  message(FATAL_ERROR "the build failed, but not on the upward include:\n${build_out_UPWARD}")
endif()
if(build_rc_RELATIVE EQUAL 0)
  message(FATAL_ERROR "the relative include low/ -> ../mid/ built:\n${build_out_RELATIVE}")
endif()
if(NOT build_out_RELATIVE MATCHES "low/relative\\.cpp: #include \"\\.\\./mid/mid\\.hpp\"")
  message(FATAL_ERROR "the build failed, but not on the relative include:\n${build_out_RELATIVE}")
endif()

run(${WORK} ${CMAKE_COMMAND} -DTABLE=${WORK}/plant-UPWARD/include-floors.txt -DROOT=${fixture}
    -P ${CMAKE_CURRENT_LIST_DIR}/check_include_floors.cmake)
if(rc EQUAL 0)
  message(FATAL_ERROR "the scan passed the planted includes:\n${out}")
endif()
string(REGEX MATCHALL "[a-z_]+/[a-z_]+\\.[a-z]+: #include" flagged "${out}")
if(NOT flagged STREQUAL "low/planted.cpp: #include;low/relative.cpp: #include")
  message(FATAL_ERROR "the scan should flag low/planted.cpp and low/relative.cpp alone:\n${out}")
endif()
message(STATUS "the upward and the relative include each fail the build and the scan")
