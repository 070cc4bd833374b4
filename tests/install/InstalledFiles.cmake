# InstalledFiles.cmake - what an installed tree holds, relative to its prefix.
# Shared by the install and package checks.
#
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/InstallForPrefix.cmake)

# km_install_fresh(<build dir> <prefix> <config>)
# `cmake --install` of the build into the prefix, emptied first; stops the script when it fails.
function(km_install_fresh build prefix config)
  file(REMOVE_RECURSE "${prefix}")
  set(options "")
  if(config)
    set(options --config "${config}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}" ${options}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${status}):\n${output}${errors}")
  endif()
endfunction()

# The headers a POSIX install holds in include/dravik, and no other: the C interface, the block's
# accessors, the version, and the component's header with what it includes (none of Win32).
set(KM_POSIX_HEADERS
    include/dravik/Dravik.h include/dravik/BlockAccess.h include/dravik/DravikVersion.h include/dravik/KM2208.h
    include/dravik/vcl/Classes.h include/dravik/vcl/Controls.h include/dravik/vcl/Graphics.h
    include/dravik/vcl/ModuleInstance.h
    include/dravik/platform/window/WinApi.h include/dravik/platform/window/WinApiPosix.h)

# km_check_headers(<root> <headers...>)
# The installed include folder under <root> holds exactly the headers given (paths relative to
# <root>): a header missing, or one more (a private one, another system's), stops the check.
function(km_check_headers root)
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${root}" "${root}/include/dravik/*")
  set(expected ${ARGN})
  list(SORT installed)
  list(SORT expected)
  if(NOT installed STREQUAL expected)
    set(extra ${installed})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${installed})
    message(FATAL_ERROR "the installed headers under ${root}/include/dravik differ from the public ones: "
                        "more: ${extra}; missing: ${missing}")
  endif()
endfunction()

# km_installed_files(<variable> LIBDIR <libdir> PREFIX <prefix installed to> [MAN_PAGES])
function(km_installed_files variable)
  cmake_parse_arguments(F "MAN_PAGES" "LIBDIR;PREFIX" "" ${ARGN})
  km_user_unit_dir(unit_dir "${F_PREFIX}")
  set(files
      bin/dravik bin/dravikd
      ${KM_POSIX_HEADERS}
      ${F_LIBDIR}/libdravik.so ${F_LIBDIR}/libdravik.so.0 ${F_LIBDIR}/libdravik.so.0.1.0
      ${F_LIBDIR}/libdravik.a ${F_LIBDIR}/libdravik_module.a ${F_LIBDIR}/libkm2208_module.a
      ${F_LIBDIR}/cmake/Dravik/DravikConfig.cmake ${F_LIBDIR}/cmake/Dravik/DravikConfigVersion.cmake
      ${F_LIBDIR}/cmake/Dravik/DravikTargets.cmake
      ${F_LIBDIR}/pkgconfig/dravik.pc ${F_LIBDIR}/pkgconfig/km2208.pc
      ${unit_dir}/dravikd.service
      share/dravik/demo/Card2.form share/dravik/demo/Demo.scenario
      ${F_LIBDIR}/dravik/libCorvane.so ${F_LIBDIR}/dravik/libVclRt.so ${F_LIBDIR}/dravik/designer
      share/dravik/python/pyproject.toml share/dravik/python/dravik/__init__.py share/dravik/python/dravik/_installed.py
      share/doc/dravik/copyright share/doc/dravik/changelog.Debian.gz)
  km_python_site_dir(site_dir "${F_PREFIX}")
  if(site_dir)
    list(APPEND files ${site_dir}/dravik/__init__.py ${site_dir}/dravik/_installed.py)
  endif()
  if(F_MAN_PAGES)
    list(APPEND files share/man/man1/dravik.1.gz share/man/man1/dravikd.1.gz)
  endif()
  set(${variable} ${files} PARENT_SCOPE)
endfunction()

# The archives that dravik.pc names for a static link (-lNAME in Libs and Libs.private, other
# than the C++ runtime's), as file names: every one must be installed beside it.
function(km_pc_static_archives variable pc_text)
  string(REGEX MATCHALL "-l(dravik[A-Za-z0-9_]*)" names "${pc_text}")
  list(TRANSFORM names REPLACE "^-l(.*)$" "lib\\1.a")
  list(REMOVE_DUPLICATES names)
  set(${variable} ${names} PARENT_SCOPE)
endfunction()

# km_check_user_unit(<root> <prefix>)
# The user unit of a tree installed to <prefix> (found under <root>, which differs from it by a
# DESTDIR): in the folder that the user manager searches for that prefix, starting the dravikd
# installed there, and nothing else of the unit naming a path.
function(km_check_user_unit root prefix)
  km_user_unit_dir(unit_dir "${prefix}")
  set(unit "${root}/${unit_dir}/dravikd.service")
  if(NOT EXISTS "${unit}")
    message(FATAL_ERROR "no user unit at ${unit}")
  endif()
  file(STRINGS "${unit}" exec REGEX "^ExecStart=")
  cmake_path(SET dravikd NORMALIZE "${prefix}/bin/dravikd")
  if(NOT exec STREQUAL "ExecStart=${dravikd}")
    message(FATAL_ERROR "the user unit ${unit} does not start ${dravikd}: ${exec}")
  endif()
  file(STRINGS "${unit}" lines REGEX "^[A-Za-z]+=.*/")
  list(FILTER lines EXCLUDE REGEX "^ExecStart=")
  if(lines)
    message(FATAL_ERROR "the user unit ${unit} names other paths: ${lines}")
  endif()
endfunction()
