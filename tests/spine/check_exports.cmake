# Checks that the shared library exports exactly the functions its public header declares: no
# export missing, no internal symbol leaking.
#
# cmake -DNM=<nm> -DLIBRARY=<libDraloSimulator.so> -DHEADER=<DraloSimulator.h> -P check_exports.cmake

cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

file(READ "${HEADER}" header)
string(REGEX MATCHALL "DRALO_EXPORT[^;{}]*DRALO_CALL[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*[ \t]*\\("
       declarations "${header}")
set(expected)
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*DRALO_CALL[ \t\r\n]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1" name "${declaration}")
  list(APPEND expected ${name})
endforeach()
foreach(required StartServer SetServerInfoCallback Disconnect)
  if(NOT required IN_LIST expected)
    message(FATAL_ERROR "could not read the exports from ${HEADER}")
  endif()
endforeach()

string(REPLACE "\n" ";" lines "${listing}")
set(actual)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9A-Fa-f]* *[A-Za-z] ([^ ]+)$")
    continue()
  endif()
  string(REGEX REPLACE "@.*$" "" symbol "${CMAKE_MATCH_1}")
  # Made by the linker, or by sanitizer instrumentation (its runtime hooks, and the typeinfo of
  # standard-library templates that the vptr check needs): not the library's own.
  if(symbol MATCHES "^(_init|_fini|_edata|_end|__bss_start)$" OR
     symbol MATCHES "^__(asan|ubsan|tsan|lsan|sanitizer|odr_asan)" OR
     symbol MATCHES "^_ZT[ISV]N?St")
    continue()
  endif()
  list(APPEND actual ${symbol})
endforeach()

list(SORT expected)
list(REMOVE_DUPLICATES expected)
list(SORT actual)
list(REMOVE_DUPLICATES actual)
if(NOT expected STREQUAL actual)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "exports differ from the header\n  missing: ${missing}\n  extra: ${extra}")
endif()
list(LENGTH actual n)
message(STATUS "${n} exports, as declared")
