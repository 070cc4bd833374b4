# EmbedResources.cmake - a module's resource table for the POSIX stand-in.
# From the module's resource script.
#
#   cmake -DSCRIPT=resources/KM2208.rc -DOUTPUT=table.cpp -P cmake/EmbedResources.cmake
#
# The resource script is the one the Windows build compiles with the resource compiler. Each of
# its lines is blank, a comment (// ...), #include "other.rc" (that script's resources, in its
# place), or NAME TYPE "file" with TYPE
#   BITMAP  a .bmp file, kept as the resource compiler keeps it: the packed bitmap without its
#           14-byte file header;
#   ICON    a .ico file: an icon group NAME, and each of its images as a numbered icon, numbered
#           from 1 across the script in the order of the ICON lines, as the resource compiler
#           numbers them;
#   RCDATA  raw data: the file's bytes as they are.
# Files are found beside the script that names them. Anything else stops the build with the
# script's line named. The table is Platform::Posix::ModuleResources (ModuleInstance.h), which
# the module's instance handle designates, and the module exports a function that gives it, for
# its loader, as KmModuleResources.

# The resources of a script as a list of NAME|TYPE|FILE, in order, included scripts in their
# place; sets `${result}`, and `${scripts}` to the included scripts. Shared with
# km_add_resources, which needs the files to know when to generate the table again.
function(km_read_resource_script script result scripts)
  set(entries "")
  set(included "")
  _km_read_resource_script(${script} entries included 0)
  set(${result} "${entries}" PARENT_SCOPE)
  set(${scripts} "${included}" PARENT_SCOPE)
endfunction()

function(_km_read_resource_script script entries_var included_var depth)
  if(depth GREATER 8)
    message(FATAL_ERROR "${script}: #include nests more than 8 deep")
  endif()
  cmake_path(GET script PARENT_PATH folder)
  cmake_path(GET script FILENAME script_name)
  if(NOT EXISTS ${script})
    message(FATAL_ERROR "resource script ${script} does not exist")
  endif()
  file(STRINGS ${script} lines)
  set(entries ${${entries_var}})
  set(included ${${included_var}})
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^//")
      continue()
    endif()
    if(line MATCHES "^#include[ \t]+\"([^\"]+)\"$")
      set(other ${folder}/${CMAKE_MATCH_1})
      list(APPEND included ${other})
      math(EXPR deeper "${depth} + 1")
      _km_read_resource_script(${other} entries included ${deeper})
      continue()
    endif()
    if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+(BITMAP|ICON|RCDATA)[ \t]+\"([^\"]+)\"$")
      message(FATAL_ERROR "${script_name}:${number}: expected NAME BITMAP|ICON|RCDATA \"file\" or #include \"file\"")
    endif()
    string(TOUPPER "${CMAKE_MATCH_1}" name)
    list(APPEND entries "${name}|${CMAKE_MATCH_2}|${folder}/${CMAKE_MATCH_3}")
  endforeach()
  set(${entries_var} "${entries}" PARENT_SCOPE)
  set(${included_var} "${included}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE OR NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  return()  # included for km_read_resource_script only
endif()

if(NOT SCRIPT OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DSCRIPT=file.rc -DOUTPUT=table.cpp -P EmbedResources.cmake")
endif()
km_read_resource_script(${SCRIPT} entries scripts)
cmake_path(GET SCRIPT FILENAME script_name)

# The value of `count` bytes at `offset` of a hex string, little-endian.
function(km_hex_word hex offset count result)
  set(value "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last} 0 -1)
    math(EXPR at "(${offset} + ${i}) * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    string(APPEND value "${byte}")
  endforeach()
  math(EXPR value "0x${value}")
  set(${result} ${value} PARENT_SCOPE)
endfunction()

# A hex string's bytes as C array elements, sixteen a line.
function(km_hex_array hex result)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 line_of_bytes)
  string(REGEX REPLACE "(${line_of_bytes})" "\\1\n    " bytes "${bytes}")
  string(STRIP "${bytes}" bytes)
  set(${result} "${bytes}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(rows "")
set(index 0)
set(icon_number 0)
# One entry of the table: RESOURCE_TYPE, name (or "" for a numbered one), number, the data's hex.
macro(km_add_entry type_name name id hex comment)
  km_hex_array("${hex}" bytes)
  string(APPEND arrays "// ${comment}\nconst unsigned char Resource${index}[] = {\n    ${bytes}\n};\n")
  if("${name}" STREQUAL "")
    set(name_text "nullptr")
  else()
    set(name_text "\"${name}\"")
  endif()
  string(APPEND rows "    {Win32::${type_name}, ${name_text}, ${id}, Resource${index}, sizeof Resource${index}},\n")
  math(EXPR index "${index} + 1")
endmacro()

foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 type)
  list(GET fields 2 path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${script_name}: resource ${name}: no file ${path}")
  endif()
  cmake_path(GET path FILENAME file_name)
  file(SIZE ${path} size)
  if(type STREQUAL "BITMAP")
    file(READ ${path} magic LIMIT 2 HEX)
    if(NOT magic STREQUAL "424d" OR size LESS 54)
      message(FATAL_ERROR "${script_name}: resource ${name}: ${path} is not a bitmap file")
    endif()
    file(READ ${path} bytes OFFSET 14 HEX)
    km_add_entry(RT_BITMAP ${name} 0 "${bytes}" "${name}: ${file_name}")
  elseif(type STREQUAL "ICON")
    file(READ ${path} hex HEX)
    if(size LESS 6)
      message(FATAL_ERROR "${script_name}: resource ${name}: ${path} is not an icon file")
    endif()
    km_hex_word("${hex}" 0 2 reserved)
    km_hex_word("${hex}" 2 2 kind)
    km_hex_word("${hex}" 4 2 count)
    math(EXPR directory_end "6 + 16 * ${count}")
    if(NOT reserved EQUAL 0 OR NOT kind EQUAL 1 OR count EQUAL 0 OR size LESS directory_end)
      message(FATAL_ERROR "${script_name}: resource ${name}: ${path} is not an icon file")
    endif()
    # The group: the directory's header, then each entry with its image's number in place of
    # its offset in the file.
    string(SUBSTRING "${hex}" 0 12 group)
    math(EXPR last "${count} - 1")
    foreach(image RANGE ${last})
      math(EXPR at "6 + 16 * ${image}")
      km_hex_word("${hex}" ${at}+8 4 image_size)
      km_hex_word("${hex}" ${at}+12 4 image_offset)
      math(EXPR image_end "${image_offset} + ${image_size}")
      if(image_size EQUAL 0 OR image_end GREATER size)
        message(FATAL_ERROR "${script_name}: resource ${name}: image ${image} of ${path} lies outside the file")
      endif()
      math(EXPR icon_number "${icon_number} + 1")
      math(EXPR hex_at "${at} * 2")
      string(SUBSTRING "${hex}" ${hex_at} 24 fields)
      math(EXPR low "${icon_number} % 256")
      math(EXPR high "${icon_number} / 256")
      math(EXPR low "${low}" OUTPUT_FORMAT HEXADECIMAL)
      math(EXPR high "${high}" OUTPUT_FORMAT HEXADECIMAL)
      foreach(part low high)
        string(REPLACE "0x" "" ${part} "${${part}}")
        string(LENGTH "${${part}}" digits)
        if(digits LESS 2)
          set(${part} "0${${part}}")
        endif()
      endforeach()
      string(APPEND group "${fields}${low}${high}")
      math(EXPR hex_offset "${image_offset} * 2")
      math(EXPR hex_size "${image_size} * 2")
      string(SUBSTRING "${hex}" ${hex_offset} ${hex_size} image_bytes)
      km_add_entry(RT_ICON "" ${icon_number} "${image_bytes}" "icon ${icon_number}: image ${image} of ${file_name}")
    endforeach()
    km_add_entry(RT_GROUP_ICON ${name} 0 "${group}" "${name}: the group of ${file_name}")
  else()
    file(READ ${path} bytes HEX)
    km_add_entry(RT_RCDATA ${name} 0 "${bytes}" "${name}: ${file_name}")
  endif()
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "${script_name}: no resources")
endif()

file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT [=[
// Generated from @script_name@ by EmbedResources.cmake: this module's resource table. Do not edit.
#include "vcl/ModuleInstance.h"

namespace Platform::Posix {

namespace {
@arrays@
const Win32::TResourceEntry Entries[] = {
@rows@};
}  // namespace

const Win32::HINSTANCE__ ModuleResources = {Entries, sizeof Entries / sizeof Entries[0], nullptr};

}  // namespace Platform::Posix

// For the module's loader (LoadLibraryA): the table, by a name every module exports alike. A
// function, not a variable: each module's own is found through the module's handle, and two
// modules' functions of one name are no clash of data.
extern "C" __attribute__((visibility("default"))) const Platform::Win32::HINSTANCE__* KmModuleResources() {
  return &Platform::Posix::ModuleResources;
}
]=])
