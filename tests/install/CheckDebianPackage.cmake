# CheckDebianPackage.cmake - the Debian package installs every file where it belongs.
# Every file of the package goes into the usual places under /usr, and nothing elsewhere.
#
#   cmake -DDEB=dravik_VERSION_ARCH.deb -DBUILD_DIR=build-release -DSOURCE_DIR=. [-DPYTHON=/usr/bin/python3] -P CheckDebianPackage.cmake
#
# BUILD_DIR is the build that made the package; its cache gives the version and the library folder.
# The package is unpacked into a scratch root (nothing is installed into this machine), its
# programs and its Python package are run from there, no file in it names the build or the
# sources, and lintian (where it is installed) finds no error in it.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/InstalledFiles.cmake)

cmake_path(ABSOLUTE_PATH BUILD_DIR NORMALIZE)
cmake_path(ABSOLUTE_PATH SOURCE_DIR NORMALIZE)
string(REGEX REPLACE "/$" "" SOURCE_DIR "${SOURCE_DIR}")
if(NOT EXISTS "${DEB}")
  message(FATAL_ERROR "no Debian package at '${DEB}'")
endif()
load_cache("${BUILD_DIR}" READ_WITH_PREFIX "" CMAKE_INSTALL_PREFIX CMAKE_INSTALL_LIBDIR CMAKE_PROJECT_VERSION)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "${BUILD_DIR} is configured for ${CMAKE_INSTALL_PREFIX}; the package installs into /usr")
endif()

function(dpkg_deb variable)
  execute_process(COMMAND dpkg-deb ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb ${ARGN} failed (${status}): ${errors}")
  endif()
  set(${variable} "${output}" PARENT_SCOPE)
endfunction()

# The control fields.
foreach(field Package Version Architecture Depends Section)
  dpkg_deb(value --field "${DEB}" ${field})
  string(STRIP "${value}" ${field})
endforeach()
if(NOT Package STREQUAL "dravik" OR NOT Version MATCHES "^${CMAKE_PROJECT_VERSION}-[0-9]+$")
  message(FATAL_ERROR "the package is ${Package} ${Version}; expected dravik ${CMAKE_PROJECT_VERSION}-REVISION")
endif()
string(REPLACE ", " ";" depended "${Depends}")
list(TRANSFORM depended REPLACE " .*$" "")  # the package names, without their versions
foreach(dependency libc6 libstdc++6)
  if(NOT dependency IN_LIST depended)
    message(FATAL_ERROR "the package does not depend on ${dependency}: Depends: ${Depends}")
  endif()
endforeach()
# dravik record writes HDF5 through the system's HDF5 library (its package's name carries its soname).
if(NOT depended MATCHES "(^|;)libhdf5-[^;]*")
  message(FATAL_ERROR "the package does not depend on the HDF5 library: Depends: ${Depends}")
endif()
dpkg_deb(shlibs --info "${DEB}" shlibs)
if(NOT shlibs MATCHES "^libdravik 0 dravik")
  message(FATAL_ERROR "the package's shlibs file does not give libdravik.so.0: ${shlibs}")
endif()

# Its files: each path of the installed tree under /usr, the archives its dravik.pc names,
# and nothing outside /usr.
set(contents "${BUILD_DIR}/package/contents")
file(REMOVE_RECURSE "${contents}")
dpkg_deb(ignored --extract "${DEB}" "${contents}")
file(GLOB_RECURSE packaged LIST_DIRECTORIES false RELATIVE "${contents}" "${contents}/*")
foreach(path IN LISTS packaged)
  if(NOT path MATCHES "^usr/")
    message(FATAL_ERROR "the package installs ${path}, outside /usr")
  endif()
  if(path MATCHES "^usr/local/")
    message(FATAL_ERROR "the package installs ${path} into /usr/local, which is the administrator's")
  endif()
endforeach()
km_installed_files(expected LIBDIR "${CMAKE_INSTALL_LIBDIR}" PREFIX /usr MAN_PAGES)
file(READ "${contents}/usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig/dravik.pc" pc)
km_pc_static_archives(archives "${pc}")
list(TRANSFORM archives PREPEND "${CMAKE_INSTALL_LIBDIR}/")
list(TRANSFORM expected PREPEND "usr/")
list(TRANSFORM archives PREPEND "usr/")
set(missing "")
foreach(path IN LISTS expected archives)
  if(NOT EXISTS "${contents}/${path}" AND NOT IS_SYMLINK "${contents}/${path}")
    list(APPEND missing "${path}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the package lacks: ${missing}")
endif()

# dravik.pc finds its prefix from its own place, three folders up in the multiarch library
# folder: its include and library folders are the package's.
set(ENV{PKG_CONFIG_PATH} "${contents}/usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${contents}/usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
execute_process(COMMAND pkg-config --cflags-only-I --libs-only-L dravik
                RESULT_VARIABLE status OUTPUT_VARIABLE flags ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT flags MATCHES "-I([^ ]+) -L([^ \n]+)")
  message(FATAL_ERROR "pkg-config cannot read the packaged dravik.pc (${status}): ${flags}${errors}")
endif()
if(NOT EXISTS "${CMAKE_MATCH_1}/Dravik.h" OR NOT EXISTS "${CMAKE_MATCH_2}/libdravik.so")
  message(FATAL_ERROR "the packaged dravik.pc names folders outside the package: ${flags}")
endif()

# The user unit starts the packaged daemon.
km_check_user_unit("${contents}/usr" /usr)
km_check_headers("${contents}/usr" ${KM_POSIX_HEADERS})
# The copyright, and the changelog whose first entry is this version.
foreach(doc copyright changelog.Debian.gz)
  if(NOT EXISTS "${contents}/usr/share/doc/dravik/${doc}")
    message(FATAL_ERROR "the package has no /usr/share/doc/dravik/${doc}")
  endif()
endforeach()
execute_process(COMMAND gzip -dc "${contents}/usr/share/doc/dravik/changelog.Debian.gz" OUTPUT_VARIABLE changelog)
if(NOT changelog MATCHES "^dravik \\(${Version}\\) ")
  message(FATAL_ERROR "the changelog's first entry is not ${Version}: ${changelog}")
endif()

# No file names the build or the sources (the package's strings, binaries included).
foreach(path IN LISTS packaged)
  if(IS_SYMLINK "${contents}/${path}")
    continue()
  endif()
  foreach(tree BUILD_DIR SOURCE_DIR)
    file(STRINGS "${contents}/${path}" named REGEX "${${tree}}/" LIMIT_COUNT 1)
    if(named)
      message(FATAL_ERROR "/${path} names the ${tree} ${${tree}}: ${named}")
    endif()
  endforeach()
endforeach()

# Its programs run from the scratch root: the tool finds the designer package where the package
# put it, the designer host loads it, dravikd starts.
function(run_packaged variable)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${output}${errors}")
  endif()
  set(${variable} "${output}" PARENT_SCOPE)
endfunction()
set(private "${contents}/usr/${CMAKE_INSTALL_LIBDIR}/dravik")
run_packaged(output "${contents}/usr/bin/dravik" resources)
if(NOT output MATCHES "^package: ${private}/libCorvane.so\nresources:\n.*PACKAGEINFO")
  message(FATAL_ERROR "dravik resources did not list the packaged designer package ${private}/libCorvane.so:\n${output}")
endif()
run_packaged(output "${private}/designer" "${private}/libCorvane.so")
if(NOT output MATCHES "^package: ${private}/libCorvane.so\n")
  message(FATAL_ERROR "the packaged designer host did not load the packaged package:\n${output}")
endif()
run_packaged(output "${contents}/usr/bin/dravikd" --version)
run_packaged(output "${contents}/usr/bin/dravik" --version)

# The Python package imports with Debian's python3 from the packaged dist-packages and loads the
# packaged library (found on the loader's path, as an installed one is in the loader's cache).
if(PYTHON)
  run_packaged(output "${CMAKE_COMMAND}" -E env "PYTHONPATH=${contents}/usr/lib/python3/dist-packages"
               "LD_LIBRARY_PATH=${contents}/usr/${CMAKE_INSTALL_LIBDIR}" --unset=DRAVIK_LIBRARY
               "${PYTHON}" -c "import dravik\nprint(dravik.__file__)\nprint(dravik.load().path)")
  if(NOT output MATCHES "^${contents}/usr/lib/python3/dist-packages/dravik/__init__.py\n")
    message(FATAL_ERROR "the packaged Python package was not the one imported:\n${output}")
  endif()
endif()

# lintian: no error; its warnings of an unexpected kind are shown.
find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND "${LINTIAN}" --fail-on error --tag-display-limit 0 "${DEB}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "lintian finds errors in ${DEB} (${status}):\n${output}${errors}")
  endif()
  # Warnings of the kinds that one package made by CPack, outside Debian's archive, always has:
  # one package holds the library, its development link and the tools (so its name is not the
  # library's), its changelog closes no bug report, and CPack's scripts run ldconfig. Those are
  # counted; any other warning is shown.
  set(expected_tags initial-upload-closes-no-bugs link-to-shared-library-in-wrong-package
      maintscript-calls-ldconfig package-name-doesnt-match-sonames)
  string(REPLACE "\n" ";" lines "${output}")
  set(expected 0)
  set(others "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^W: [^ ]+: ([^ ]+)")
      if(CMAKE_MATCH_1 IN_LIST expected_tags)
        math(EXPR expected "${expected} + 1")
        continue()
      endif()
    endif()
    if(NOT line STREQUAL "")
      string(APPEND others "${line}\n")
    endif()
  endforeach()
  if(others)
    string(PREPEND others "; these others:\n")
    string(STRIP "${others}" others)
  endif()
  message("lintian: no errors; ${expected} warnings of the kinds every package made this way has${others}")
else()
  message("skipped: lintian is not installed (Debian: apt-get install lintian)")
endif()

list(LENGTH packaged count)
message("${DEB}: ${Package} ${Version} ${Architecture}, ${count} files under /usr; Depends: ${Depends}")
