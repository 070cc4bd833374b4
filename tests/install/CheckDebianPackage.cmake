# CheckDebianPackage.cmake - the Debian package installs every file of the package into the usual places under /usr, and nothing elsewhere.
#
#   cmake -DDEB=dravik_VERSION_ARCH.deb -DBUILD_DIR=build-release -P CheckDebianPackage.cmake
#
# BUILD_DIR is the build that made the package; its cache gives the version and the library folder.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/InstalledFiles.cmake)

cmake_path(ABSOLUTE_PATH BUILD_DIR NORMALIZE)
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
if(NOT Package STREQUAL "dravik" OR NOT Version STREQUAL "${CMAKE_PROJECT_VERSION}")
  message(FATAL_ERROR "the package is ${Package} ${Version}; expected dravik ${CMAKE_PROJECT_VERSION}")
endif()
string(REPLACE ", " ";" depended "${Depends}")
list(TRANSFORM depended REPLACE " .*$" "")  # the package names, without their versions
foreach(dependency libc6 libstdc++6)
  if(NOT dependency IN_LIST depended)
    message(FATAL_ERROR "the package does not depend on ${dependency}: Depends: ${Depends}")
  endif()
endforeach()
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
list(LENGTH packaged count)
message("${DEB}: ${Package} ${Version} ${Architecture}, ${count} files under /usr; Depends: ${Depends}")
