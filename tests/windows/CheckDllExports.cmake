# CheckDllExports.cmake - a DLL's export table holds exactly the export list.
# Its imports are system DLLs (and those allowed) only.
#
#   cmake -DDLL=path/Dravik.dll -DOBJDUMP=objdump -DEXPORTS=a,b,... [-DALLOWED=x.dll,...] -P CheckDllExports.cmake
#
# Reads the DLL with objdump -p on the build machine. The names must match exactly: a stdcall
# function would show as "Name@4", a missing .def entry as an absent name, a leaked internal
# symbol as an extra one. The runtime is linked into the DLL, so that it runs standalone on
# Windows: an import of the compiler's runtime DLLs (libgcc, libstdc++, winpthread) fails.
cmake_minimum_required(VERSION 3.25)

foreach(variable DLL OBJDUMP EXPORTS)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "CheckDllExports.cmake: ${variable} is not given")
  endif()
endforeach()
if(NOT EXISTS "${DLL}")
  message(FATAL_ERROR "no DLL at ${DLL}")
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${status}): ${errors}")
endif()

# Exported names: the lines "\t[   n] Name" after the heading "[Ordinal/Name Pointer] Table",
# up to the next blank line.
string(REPLACE ";" "\\;" dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")
set(exported "")
set(imported "")
set(inNameTable FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(inNameTable TRUE)
  elseif(inNameTable AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(inNameTable AND line MATCHES "^[ \t]*$")
    set(inNameTable FALSE)
  elseif(line MATCHES "^[ \t]*DLL Name: (.+)$")
    list(APPEND imported "${CMAKE_MATCH_1}")
  endif()
endforeach()

string(REPLACE "," ";" expected "${EXPORTS}")
list(SORT expected)
set(actual ${exported})
list(SORT actual)
if(NOT actual STREQUAL expected)
  set(missing ${expected})
  if(actual)
    list(REMOVE_ITEM missing ${actual})
  endif()
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "the export table of ${DLL} differs from the export list\n"
                      "  exported:      ${exported}\n  missing:       ${missing}\n  not expected:  ${extra}")
endif()

set(systemDlls kernel32.dll user32.dll advapi32.dll msvcrt.dll)
# A DLL that needs others of the build names them: -DALLOWED=VclRt.dll,gdi32.dll.
if(DEFINED ALLOWED AND NOT ALLOWED STREQUAL "")
  string(TOLOWER "${ALLOWED}" allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  list(APPEND systemDlls ${allowed})
endif()
set(foreign "")
foreach(name IN LISTS imported)
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST systemDlls)
    list(APPEND foreign "${name}")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${DLL} imports DLLs that a Windows machine does not have: ${foreign} (all imports: ${imported})")
endif()
message("${DLL} exports ${exported}; imports ${imported}")
