# Header-only libraries of the build machine for a cross build: CLI11 and nlohmann-json, as
# Debian installs them, for the Windows programs. The host's include folder itself must never
# reach the target's compiler (it holds the host's C library), so each library's folder is
# linked on its own into a folder of the build, which the imported target names.
#
#   km_host_header_library(TARGET CLI11::CLI11 HEADER CLI/CLI.hpp)
function(km_host_header_library)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TARGET;HEADER" "")
  if(TARGET ${ARG_TARGET})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "KM_HOST_${ARG_HEADER}" variable)
  find_path(${variable} ${ARG_HEADER} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${variable})
    message(FATAL_ERROR "the header ${ARG_HEADER} of ${ARG_TARGET} is not on the build machine "
                        "(Debian: libcli11-dev, nlohmann-json3-dev)")
  endif()
  string(REGEX REPLACE "/.*" "" folder "${ARG_HEADER}")
  set(headers ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${headers})
  file(CREATE_LINK ${${variable}}/${folder} ${headers}/${folder} SYMBOLIC)
  add_library(${ARG_TARGET} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${ARG_TARGET} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${headers})
endfunction()
