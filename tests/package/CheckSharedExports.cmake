# CheckSharedExports.cmake - a shared object's dynamic symbol table defines exactly the export list.
#
#   cmake -DLIBRARY=path/libX.so -DNM=nm -DEXPORTS=a,b,... -P CheckSharedExports.cmake
#
# Reads the library with nm -D --defined-only on the build machine: a name missing from the
# version script shows as absent, a leaked internal symbol as an extra one.
cmake_minimum_required(VERSION 3.25)

foreach(variable LIBRARY NM EXPORTS)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "CheckSharedExports.cmake: ${variable} is not given")
  endif()
endforeach()
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE dump ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIBRARY} failed (${status}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${dump}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
string(REPLACE "," ";" expected "${EXPORTS}")
list(SORT expected)
list(SORT exported)
if(NOT exported STREQUAL expected)
  set(missing ${expected})
  if(exported)
    list(REMOVE_ITEM missing ${exported})
  endif()
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "${LIBRARY} exports other names than its list\n  missing: ${missing}\n  not expected: ${extra}")
endif()
message("${LIBRARY} exports ${exported}")
