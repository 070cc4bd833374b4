# CheckWindowsInstall.cmake - the Windows build's install is one folder.
# The DLL and what links it, the programs and what they load, each binary stripped beside its debug file; the
# programs run from it.
#
#   cmake -DBUILD_DIR=build-win32 -DPREFIX=dir -DCC=i686-w64-mingw32-gcc -DCXX=i686-w64-mingw32-g++
#         -DOBJCOPY=i686-w64-mingw32-objcopy -DOBJDUMP=i686-w64-mingw32-objdump -DCLIENT=DravikDllClient.c
#         -DCPP_CLIENT=DravikDllCppClient.cpp -DWINE_RUN=cmake/wine-run.sh
#         -DWINE_PREFIX=dir [-DCONFIG=c] -P CheckWindowsInstall.cmake
#
# Every DLL and program ships stripped (no symbol table, no debug section), its debug
# information in NAME.debug beside it, which its .gnu_debuglink names with the file's CRC-32
# (what GDB checks before it takes the file). Each imports only the DLLs that every Windows has
# and those of the folder: a DLL of the compiler's runtime or of a library that the build
# machine has (Wine brings some, zlib1.dll among them) would stop the program on a Windows
# machine before it starts.
#
# The program is linked from the folder alone (the header, the import library), as a user of
# the folder would; the Windows suite runs the same program against the build's DLL. A C++
# program is built from it too (BlockAccess.h, KM2208.h) and runs under Wine. Then the
# installed programs run under Wine from the folder: dravikd.exe --version, dravik.exe status on
# the in-process simulated driver and dravik.exe resources, which loads Corvane.dll and with it
# VclRt.dll beside the program (four starts of Wine with the C++ program's, each of which costs time).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/InstalledFiles.cmake)

foreach(variable BUILD_DIR PREFIX CC CXX OBJCOPY OBJDUMP CLIENT CPP_CLIENT WINE_RUN WINE_PREFIX)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "CheckWindowsInstall.cmake: ${variable} is not given")
  endif()
endforeach()

km_install_fresh("${BUILD_DIR}" "${PREFIX}" "${CONFIG}")

set(binaries Dravik.dll dravik.exe dravikd.exe KM2208Demo.exe Corvane.dll VclRt.dll)
# The public headers of Windows: the C interface, the block's accessors, the version, and the
# component's header with what it includes of the class library and of Win32's seam, in their
# folders (none of the POSIX stand-in).
set(headers Dravik.h BlockAccess.h DravikVersion.h KM2208.h vcl/Classes.h vcl/Controls.h vcl/Graphics.h
            vcl/ModuleInstance.h platform/window/WinApi.h)
set(expected Dravik.def ${headers} libDravik.dll.a Demo.form)
foreach(binary IN LISTS binaries)
  list(APPEND expected ${binary} ${binary}.debug)
endforeach()
list(SORT expected)
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "the Windows install holds ${installed}; expected exactly ${expected}, in one folder "
                      "(the headers in the folders they are included by)")
endif()

file(READ "${PREFIX}/Dravik.def" def)
if(NOT def MATCHES "^LIBRARY Dravik.dll\nEXPORTS\n")
  message(FATAL_ERROR "Dravik.def does not describe Dravik.dll:\n${def}")
endif()

# From `objdump -f -h -p`: the file's flags, its sections and its imports. The dump runs to
# thousands of lines (the relocations), so it is searched whole, not line by line.
function(read_binary file flags_var sections_var imports_var)
  execute_process(COMMAND "${OBJDUMP}" -f -h -p "${file}" OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -f -h -p ${file} failed (${status}): ${errors}")
  endif()
  set(flags "")
  if(dump MATCHES "\narchitecture: [^\n]*, flags 0x[0-9a-f]+:\n([^\n]*)\n")
    string(REPLACE ", " ";" flags "${CMAKE_MATCH_1}")
  endif()
  string(REGEX MATCHALL "\n +[0-9]+ [^ \n]+ +[0-9a-f]+ " sections "${dump}")
  list(TRANSFORM sections REPLACE "^\n +[0-9]+ ([^ ]+) .*$" "\\1")
  string(REGEX MATCHALL "\n[ \t]*DLL Name: [^\n]+" imports "${dump}")
  list(TRANSFORM imports REPLACE "^\n[ \t]*DLL Name: " "")
  set(${flags_var} "${flags}" PARENT_SCOPE)
  set(${sections_var} "${sections}" PARENT_SCOPE)
  set(${imports_var} "${imports}" PARENT_SCOPE)
endfunction()

# The DLLs of every Windows that the binaries may import (Windows Sockets for the bridge's MQTT
# client), and those of the folder.
set(importable kernel32.dll user32.dll gdi32.dll advapi32.dll msvcrt.dll ws2_32.dll)
foreach(binary IN LISTS binaries)
  if(binary MATCHES "\\.dll$")
    string(TOLOWER "${binary}" lower)
    list(APPEND importable "${lower}")
  endif()
endforeach()

set(sizes "")
set(stored_crcs "")
foreach(binary IN LISTS binaries)
  set(file "${PREFIX}/${binary}")
  read_binary("${file}" flags sections imports)
  set(debug_sections ${sections})
  list(FILTER debug_sections INCLUDE REGEX "^\\.debug")
  if("HAS_SYMS" IN_LIST flags OR debug_sections)
    message(FATAL_ERROR "${binary} is not stripped: flags ${flags}; debug sections ${debug_sections}")
  endif()
  if(NOT ".gnu_debuglink" IN_LIST sections)
    message(FATAL_ERROR "${binary} has no .gnu_debuglink (sections: ${sections})")
  endif()
  read_binary("${file}.debug" debug_flags debug_file_sections debug_imports)
  if(NOT ".debug_info" IN_LIST debug_file_sections)
    message(FATAL_ERROR "${binary}.debug holds no .debug_info (sections: ${debug_file_sections})")
  endif()
  set(foreign "")
  foreach(name IN LISTS imports)
    string(TOLOWER "${name}" lower)
    if(NOT lower IN_LIST importable)
      list(APPEND foreign "${name}")
    endif()
  endforeach()
  if(foreign)
    message(FATAL_ERROR "${binary} imports ${foreign}, which neither Windows nor the folder has (all its imports: ${imports})")
  endif()

  # The link: the debug file's name, 0 to 3 bytes of padding to a multiple of four, then the
  # file's CRC-32, little-endian, in the last four bytes.
  file(REMOVE "${PREFIX}-link.bin")
  execute_process(COMMAND "${OBJCOPY}" --dump-section .gnu_debuglink=${PREFIX}-link.bin "${file}" "${PREFIX}-scratch.bin"
                  OUTPUT_QUIET ERROR_QUIET)
  set(link "")
  if(EXISTS "${PREFIX}-link.bin")
    file(READ "${PREFIX}-link.bin" link HEX)
    file(REMOVE "${PREFIX}-link.bin" "${PREFIX}-scratch.bin")
  endif()
  string(HEX "${binary}.debug" name_hex)
  if(NOT link MATCHES "^${name_hex}00")
    message(FATAL_ERROR "${binary}'s .gnu_debuglink does not name ${binary}.debug: ${link}")
  endif()
  string(LENGTH "${link}" length)
  math(EXPR at "${length} - 8")
  string(SUBSTRING "${link}" ${at} 8 stored)
  list(APPEND stored_crcs "${stored}")
  file(SIZE "${file}" size)
  file(SIZE "${file}.debug" debug_size)
  list(APPEND sizes "${binary} ${size} + ${debug_size}")
endforeach()

# The CRC-32 of every debug file at once.
find_program(PYTHON3 python3)
if(PYTHON3)
  set(debug_files ${binaries})
  list(TRANSFORM debug_files REPLACE "^(.+)$" "${PREFIX}/\\1.debug")
  execute_process(COMMAND "${PYTHON3}" -c
                          "import sys, zlib\nfor name in sys.argv[1:]: print(zlib.crc32(open(name, 'rb').read()).to_bytes(4, 'little').hex())"
                          ${debug_files} OUTPUT_VARIABLE crcs RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the debug files' CRC-32 could not be computed (${status})")
  endif()
  string(REPLACE "\n" ";" crcs "${crcs}")
  foreach(binary crc stored IN ZIP_LISTS binaries crcs stored_crcs)
    if(NOT crc STREQUAL stored)
      message(FATAL_ERROR "${binary}'s debug link holds CRC ${stored}, ${binary}.debug has ${crc}")
    endif()
  endforeach()
endif()

set(client "${PREFIX}-client/DravikDllClient.exe")
file(MAKE_DIRECTORY "${PREFIX}-client")
execute_process(COMMAND "${CC}" -std=c11 -Wall -Werror -I "${PREFIX}" "${CLIENT}" -L "${PREFIX}" -lDravik -o "${client}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a C program does not link from the installed folder alone (${status}):\n${output}${errors}")
endif()

# A C++ program from the folder alone: the block through BlockAccess.h, the component's header
# with what it includes, the import library (by its file, since -static looks for archives only);
# linked standalone, as ours are, and run from a folder of its own with the DLL copied beside it,
# on the DLL's in-process simulated driver.
set(cpp_client "${PREFIX}-client/DravikDllCppClient.exe")
execute_process(COMMAND "${CXX}" -std=c++20 -Wall -Werror -I "${PREFIX}" "${CPP_CLIENT}" "${PREFIX}/libDravik.dll.a"
                        -static -static-libgcc -static-libstdc++ -o "${cpp_client}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a C++ program does not build from the installed folder alone (${status}):\n${output}${errors}")
endif()
file(COPY "${PREFIX}/Dravik.dll" DESTINATION "${PREFIX}-client")

# The installed programs under Wine, started in the folder, on a name space of their own (no
# daemon of another test answers there) and without a scenario from the caller. Their output
# goes to files: the Wine server that a start may launch keeps the descriptors it inherited, and
# a pipe would stay open until that server ends, seconds after the program.
file(STRINGS "${PREFIX}/DravikVersion.h" version_line REGEX "^#define DRAVIK_VERSION_STRING \"")
string(REGEX REPLACE "^#define DRAVIK_VERSION_STRING \"([^\"]*)\".*$" "\\1" version "${version_line}")
function(run_installed expected_pattern)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=DRAVIK_SIMULATE --unset=DRAVIK_SCENARIO DRAVIK_DEVICE_DIR=install-test ${ARGN}
                  WORKING_DIRECTORY "${PREFIX}" TIMEOUT 300 RESULT_VARIABLE status
                  OUTPUT_FILE "${PREFIX}-run.out" ERROR_FILE "${PREFIX}-run.err")
  file(READ "${PREFIX}-run.out" output)
  file(READ "${PREFIX}-run.err" errors)
  file(REMOVE "${PREFIX}-run.out" "${PREFIX}-run.err")
  list(JOIN ARGN " " command)
  if(NOT status EQUAL 0 OR NOT output MATCHES "${expected_pattern}")
    message(FATAL_ERROR "${command} from the installed folder exited ${status}, "
                        "its output not matching '${expected_pattern}':\n${output}${errors}")
  endif()
endfunction()
set(wine "${WINE_RUN}" "${WINE_PREFIX}")
run_installed("^dravikd ${version}\r?\n$" ${wine} "${PREFIX}/dravikd.exe" --version)
run_installed("Route: the in-process simulated driver .*\nCard 3: Port 0x330 "
              DRAVIK_SIMULATE=1 ${wine} "${PREFIX}/dravik.exe" status)
run_installed("^package: Corvane.dll\r?\n.*requires VclRt " ${wine} "${PREFIX}/dravik.exe" resources)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=DRAVIK_SCENARIO DRAVIK_SIMULATE=1 DRAVIK_DEVICE_DIR=install-test
                        ${wine} "${cpp_client}"
                WORKING_DIRECTORY "${PREFIX}-client" TIMEOUT 300 RESULT_VARIABLE status
                OUTPUT_FILE "${PREFIX}-run.out" ERROR_FILE "${PREFIX}-run.err")
file(READ "${PREFIX}-run.out" output)
file(READ "${PREFIX}-run.err" errors)
file(REMOVE "${PREFIX}-run.out" "${PREFIX}-run.err")
if(NOT status EQUAL 0 OR NOT output MATCHES "^DravikDllCppClient ${version}: the block read through BlockAccess.h")
  message(FATAL_ERROR "the C++ program of the installed folder exited ${status}:\n${output}${errors}")
endif()
# The bridge, linked in with its libraries, when the build has it.
if(BRIDGE)
  run_installed("the cards as a Sparkplug B edge node.*\n  listen " ${wine} "${PREFIX}/dravik.exe" bridge --help)
endif()

list(JOIN sizes ", " sizes)
message("${PREFIX} holds ${installed}; stripped + debug bytes: ${sizes}; a C program links from it, a C++ one "
        "builds and runs from it; "
        "dravikd.exe and dravik.exe run from it")
