# CheckWindowsInstall.cmake - the Windows build's install is one folder with the DLL, its import library, the .def and the header, enough to link a program.
#
#   cmake -DBUILD_DIR=build-win32 -DPREFIX=dir -DCC=i686-w64-mingw32-gcc -DCLIENT=DravikDllClient.c [-DCONFIG=c] -P CheckWindowsInstall.cmake
#
# The program is linked from the folder alone (the header, the import library), as a user of
# the folder would; the Windows suite runs the same program against the build's DLL.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/InstalledFiles.cmake)

km_install_fresh("${BUILD_DIR}" "${PREFIX}" "${CONFIG}")

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected Dravik.def Dravik.dll Dravik.h DravikVersion.h libDravik.dll.a)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "the Windows install holds ${installed}; expected exactly ${expected}, in one folder")
endif()

file(READ "${PREFIX}/Dravik.def" def)
if(NOT def MATCHES "^LIBRARY Dravik.dll\nEXPORTS\n")
  message(FATAL_ERROR "Dravik.def does not describe Dravik.dll:\n${def}")
endif()

set(client "${PREFIX}-client/DravikDllClient.exe")
file(MAKE_DIRECTORY "${PREFIX}-client")
execute_process(COMMAND "${CC}" -std=c11 -Wall -Werror -I "${PREFIX}" "${CLIENT}" -L "${PREFIX}" -lDravik -o "${client}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a C program does not link from the installed folder alone (${status}):\n${output}${errors}")
endif()
message("${PREFIX} holds ${installed}; a C program links from it")
