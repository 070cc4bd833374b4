# CheckInstallTree.cmake - `cmake --install` of a build into a fresh prefix.
# It gives every file of the package, and nothing names the build.
#
#   cmake -DBUILD_DIR=build -DSOURCE_DIR=src -DPREFIX=dir -DLIBDIR=lib [-DCONFIG=c] [-DMAN_PAGES=ON] -P CheckInstallTree.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/InstalledFiles.cmake)

km_install_fresh("${BUILD_DIR}" "${PREFIX}" "${CONFIG}")

set(man_pages "")
if(MAN_PAGES)
  set(man_pages MAN_PAGES)
endif()
km_installed_files(expected LIBDIR "${LIBDIR}" PREFIX "${PREFIX}" ${man_pages})
file(READ "${PREFIX}/${LIBDIR}/pkgconfig/dravik.pc" pc)
km_pc_static_archives(archives "${pc}")
list(TRANSFORM archives PREPEND "${LIBDIR}/")
set(missing "")
foreach(file IN LISTS expected archives)
  if(NOT EXISTS "${PREFIX}/${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the installed tree ${PREFIX} lacks: ${missing}")
endif()

# The packages must name the installed tree, never the build or the sources (the test's prefix
# lies in the build, so the unit is checked for its one path instead).
file(GLOB_RECURSE texts "${PREFIX}/${LIBDIR}/cmake/*" "${PREFIX}/${LIBDIR}/pkgconfig/*")
foreach(file IN LISTS texts)
  file(READ "${file}" text)
  foreach(tree BUILD_DIR SOURCE_DIR)
    string(FIND "${text}" "${${tree}}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} names the ${tree} ${${tree}}")
    endif()
  endforeach()
endforeach()
km_check_user_unit("${PREFIX}" "${PREFIX}")
km_check_headers("${PREFIX}" ${KM_POSIX_HEADERS})

list(LENGTH expected count)
message("${PREFIX} holds the ${count} files of the package and the archives dravik.pc names: ${archives}")
