# EmbedResources.cmake - a module's resource table for the POSIX stand-in, from the module's resource script.
#
#   cmake -DSCRIPT=resources/KM2208.rc -DOUTPUT=table.cpp -P cmake/EmbedResources.cmake
#
# The resource script is the one the Windows build compiles with the resource compiler. Each of
# its lines is blank, a comment (// ...), or NAME TYPE "file" with TYPE BITMAP (a .bmp file,
# kept as the resource compiler keeps it: the packed bitmap without its 14-byte file header) or
# RCDATA (the file's bytes as they are); the file is found beside the script. Anything else
# stops the build with the script's line named. The table is
# Platform::Posix::ModuleResources (ModuleInstance.h), which the module's instance handle
# designates.

# The resources of a script as a list of NAME|TYPE|FILE; sets `${result}`. Shared with
# km_add_resources, which needs the files to know when to generate the table again.
function(km_read_resource_script script result)
  cmake_path(GET script PARENT_PATH folder)
  cmake_path(GET script FILENAME script_name)
  file(STRINGS ${script} lines)
  set(entries "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^//")
      continue()
    endif()
    if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+(BITMAP|RCDATA)[ \t]+\"([^\"]+)\"$")
      message(FATAL_ERROR "${script_name}:${number}: expected NAME BITMAP \"file\" or NAME RCDATA \"file\"")
    endif()
    string(TOUPPER "${CMAKE_MATCH_1}" name)
    list(APPEND entries "${name}|${CMAKE_MATCH_2}|${folder}/${CMAKE_MATCH_3}")
  endforeach()
  set(${result} "${entries}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE OR NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  return()  # included for km_read_resource_script only
endif()

if(NOT SCRIPT OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DSCRIPT=file.rc -DOUTPUT=table.cpp -P EmbedResources.cmake")
endif()
km_read_resource_script(${SCRIPT} entries)
cmake_path(GET SCRIPT FILENAME script_name)

set(arrays "")
set(rows "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 type)
  list(GET fields 2 path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${script_name}: resource ${name}: no file ${path}")
  endif()
  if(type STREQUAL "BITMAP")
    file(READ ${path} magic LIMIT 2 HEX)
    file(SIZE ${path} size)
    if(NOT magic STREQUAL "424d" OR size LESS 54)
      message(FATAL_ERROR "${script_name}: resource ${name}: ${path} is not a bitmap file")
    endif()
    file(READ ${path} bytes OFFSET 14 HEX)
    set(type_name RT_BITMAP)
  else()
    file(READ ${path} bytes HEX)
    set(type_name RT_RCDATA)
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  # Sixteen bytes a line.
  string(REPEAT "0x..," 16 line_of_bytes)
  string(REGEX REPLACE "(${line_of_bytes})" "\\1\n    " bytes "${bytes}")
  string(STRIP "${bytes}" bytes)
  cmake_path(GET path FILENAME file_name)
  string(APPEND arrays "// ${name}: ${file_name}\nconst unsigned char Resource${index}[] = {\n    ${bytes}\n};\n")
  string(APPEND rows "    {Win32::${type_name}, \"${name}\", Resource${index}, sizeof Resource${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "${script_name}: no resources")
endif()

file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT [=[
// Generated from @script_name@ by EmbedResources.cmake: this module's resource table. Do not edit.
#include "platform/ModuleInstance.h"

namespace Platform::Posix {

namespace {
@arrays@
const Win32::TResourceEntry Entries[] = {
@rows@};
}  // namespace

const Win32::HINSTANCE__ ModuleResources = {Entries, sizeof Entries / sizeof Entries[0]};

}  // namespace Platform::Posix
]=])
