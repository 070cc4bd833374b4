# CheckWindowsInstall.cmake - the Windows build's install is one folder with the DLL, its import library, the .def and the header, enough to link a program.
#
#   cmake -DBUILD_DIR=build-win32 -DPREFIX=dir -DCC=i686-w64-mingw32-gcc -DOBJCOPY=i686-w64-mingw32-objcopy
#         -DCLIENT=DravikDllClient.c [-DCONFIG=c] -P CheckWindowsInstall.cmake
#
# The DLL ships stripped, its debug information in Dravik.dll.debug beside it, which its
# .gnu_debuglink names with the file's CRC-32 (what GDB checks before it takes the file).
#
# The program is linked from the folder alone (the header, the import library), as a user of
# the folder would; the Windows suite runs the same program against the build's DLL.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/InstalledFiles.cmake)

km_install_fresh("${BUILD_DIR}" "${PREFIX}" "${CONFIG}")

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected Dravik.def Dravik.dll Dravik.dll.debug Dravik.h DravikVersion.h libDravik.dll.a)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "the Windows install holds ${installed}; expected exactly ${expected}, in one folder")
endif()

file(READ "${PREFIX}/Dravik.def" def)
if(NOT def MATCHES "^LIBRARY Dravik.dll\nEXPORTS\n")
  message(FATAL_ERROR "Dravik.def does not describe Dravik.dll:\n${def}")
endif()

# Stripped, linked to its debug file, which holds what was stripped.
file(REMOVE "${PREFIX}-link.bin")
execute_process(COMMAND "${OBJCOPY}" --dump-section .gnu_debuglink=${PREFIX}-link.bin "${PREFIX}/Dravik.dll" "${PREFIX}-scratch.bin"
                OUTPUT_QUIET ERROR_QUIET)
set(dll_link "")
if(EXISTS "${PREFIX}-link.bin")
  file(READ "${PREFIX}-link.bin" dll_link HEX)
  file(REMOVE "${PREFIX}-link.bin" "${PREFIX}-scratch.bin")
endif()
file(SIZE "${PREFIX}/Dravik.dll" dll_size)
file(SIZE "${PREFIX}/Dravik.dll.debug" debug_size)
string(HEX "Dravik.dll.debug" name_hex)
if(NOT dll_link MATCHES "^${name_hex}00")
  message(FATAL_ERROR "Dravik.dll has no .gnu_debuglink to Dravik.dll.debug: ${dll_link}")
endif()
# The link's last four bytes are the debug file's CRC-32, little-endian.
string(LENGTH "${dll_link}" length)
math(EXPR at "${length} - 8")
string(SUBSTRING "${dll_link}" ${at} 8 stored)
find_program(PYTHON3 python3)
if(PYTHON3)
  execute_process(COMMAND "${PYTHON3}" -c
                          "import sys, zlib\nprint(zlib.crc32(open(sys.argv[1], 'rb').read()).to_bytes(4, 'little').hex())"
                          "${PREFIX}/Dravik.dll.debug" OUTPUT_VARIABLE crc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT crc STREQUAL stored)
    message(FATAL_ERROR "Dravik.dll's debug link holds CRC ${stored}, Dravik.dll.debug has ${crc}")
  endif()
endif()
# objcopy names a missing section on standard error and still exits 0: the dumped file tells.
function(has_debug_info variable file)
  file(REMOVE "${PREFIX}-info.bin")
  execute_process(COMMAND "${OBJCOPY}" --dump-section .debug_info=${PREFIX}-info.bin "${file}" "${PREFIX}-scratch.bin"
                  OUTPUT_QUIET ERROR_QUIET)
  set(${variable} FALSE PARENT_SCOPE)
  if(EXISTS "${PREFIX}-info.bin")
    set(${variable} TRUE PARENT_SCOPE)
  endif()
  file(REMOVE "${PREFIX}-info.bin" "${PREFIX}-scratch.bin")
endfunction()
has_debug_info(stripped "${PREFIX}/Dravik.dll")
has_debug_info(kept "${PREFIX}/Dravik.dll.debug")
if(stripped OR NOT kept)
  message(FATAL_ERROR "Dravik.dll (${dll_size} bytes) should have no .debug_info and Dravik.dll.debug (${debug_size} bytes) should")
endif()

set(client "${PREFIX}-client/DravikDllClient.exe")
file(MAKE_DIRECTORY "${PREFIX}-client")
execute_process(COMMAND "${CC}" -std=c11 -Wall -Werror -I "${PREFIX}" "${CLIENT}" -L "${PREFIX}" -lDravik -o "${client}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a C program does not link from the installed folder alone (${status}):\n${output}${errors}")
endif()
message("${PREFIX} holds ${installed}; Dravik.dll is ${dll_size} bytes stripped, its debug information ${debug_size} bytes beside it; a C program links from it")
