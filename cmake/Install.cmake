# Install.cmake - what `cmake --install` and the Debian package put where: headers, libraries, programs,
# man pages, the CMake package Dravik, dravik.pc and the daemon's systemd user unit.
#
# Included at the end of the top CMakeLists.txt, when every folder has declared its targets. It
# names targets only, so that the folders' CMakeLists hold no install rules. A new library of
# the package is one km_install_library line below; the libraries that the static ones link
# follow by themselves.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KM_DRIVER_HEADERS ${PROJECT_SOURCE_DIR}/driver/Dravik.h ${PROJECT_SOURCE_DIR}/driver/BlockAccess.h
                      ${PROJECT_BINARY_DIR}/driver/DravikVersion.h)

# --- Windows: what ships to a Windows machine, in one folder ---------------------------------
# The DLL, its import library for MinGW and GCC, the .def for other toolchains (Microsoft's
# lib /def:Dravik.def makes their import library) and the C header. The C++ accessor header is
# GCC's dialect; the DLL's users write C or another language.
# The programs beside it: dravik.exe, dravikd.exe and KM2208Demo.exe with its stored form
# Demo.form, which it reads beside itself. Each links the compiler's runtime and the library in
# and imports system DLLs only, but dravik.exe's `resources` loads the designer package
# Corvane.dll, which needs the class library's run-time package VclRt.dll: both ship as well
# (the DLLs alone; their import libraries are for building packages, which is not done there).
# The DLLs and the programs ship stripped, each with its debug information beside it in
# NAME.debug (objcopy --only-keep-debug), which its .gnu_debuglink names, so that a debugger
# finds it in the same folder.
if(WIN32)
  install(TARGETS dravik_shared RUNTIME DESTINATION . ARCHIVE DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/driver/Dravik.h ${PROJECT_BINARY_DIR}/driver/Dravik.def
                ${PROJECT_BINARY_DIR}/driver/DravikVersion.h
          DESTINATION .)
  set(KM_WINDOWS_PROGRAMS dravik_tool dravikd KM2208Demo)
  set(KM_WINDOWS_PACKAGES km2208_package vcl_runtime)
  install(TARGETS ${KM_WINDOWS_PROGRAMS} RUNTIME DESTINATION .)
  install(PROGRAMS $<TARGET_FILE:km2208_package> $<TARGET_FILE:vcl_runtime> DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/formdemo/Demo.form DESTINATION .)
  set(KM_SHIPPED "")
  foreach(target dravik_shared ${KM_WINDOWS_PROGRAMS} ${KM_WINDOWS_PACKAGES})
    list(APPEND KM_SHIPPED "$<TARGET_FILE_NAME:${target}>")
  endforeach()
  if(CMAKE_OBJCOPY AND CMAKE_STRIP)
    install(CODE "set(KM_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(KM_STRIP \"${CMAKE_STRIP}\")
set(KM_SHIPPED \"${KM_SHIPPED}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/SplitDebug.cmake\")")
  else()
    message(WARNING "objcopy or strip missing: the Windows install ships its DLLs and programs with their debug information")
  endif()
  return()
endif()

# --- POSIX: the usual places under the prefix ---------------------------------------------------
set(KM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/dravik)
set(KM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Dravik)

# The shared library's file carries the project's version, its SONAME the major version.
set_target_properties(dravik_shared PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

# km_install_library(TARGET target NAME name [HEADERS file ...])
# One library of the package: installed, exported as Dravik::name, its headers in
# include/dravik, which its users get as their include folder.
function(km_install_library)
  cmake_parse_arguments(I "" "TARGET;NAME" "HEADERS" ${ARGN})
  set_target_properties(${I_TARGET} PROPERTIES EXPORT_NAME ${I_NAME})
  install(TARGETS ${I_TARGET} EXPORT DravikTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          INCLUDES DESTINATION ${KM_INSTALL_INCLUDEDIR})
  if(I_HEADERS)
    install(FILES ${I_HEADERS} DESTINATION ${KM_INSTALL_INCLUDEDIR})
  endif()
  set_property(GLOBAL APPEND PROPERTY KM_INSTALLED_LIBRARIES ${I_TARGET})
endfunction()

km_install_library(TARGET dravik_block NAME block HEADERS ${KM_DRIVER_HEADERS})
km_install_library(TARGET dravik NAME dravik)          # the C interface, static
km_install_library(TARGET dravik_module NAME module)   # Initialize and Finalize over it, static
km_install_library(TARGET dravik_shared NAME shared)   # everything in one shared library
# Unit KM2208, the component, static, over the class library's stand-in, whose headers its
# header includes (include/dravik/vcl/, and beneath them include/dravik/platform/), with the
# module entries over the units' table. Its users link it instead of Dravik::module: its
# Initialize and Finalize run all 25 units.
km_install_library(TARGET km2208_module NAME component HEADERS ${PROJECT_SOURCE_DIR}/component/KM2208.h)
# Each floor's public headers, as the tree includes them (`vcl/Controls.h`,
# `platform/window/WinApi.h`); the headers private to a part stay in the source tree.
set(KM_PRIVATE_HEADERS FormLexer.h WinApiObjects.h DaemonClient.h RegEdit4Lexer.h)
file(GLOB_RECURSE KM_FLOOR_HEADERS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/vcl/*.h ${PROJECT_SOURCE_DIR}/platform/*.h)
foreach(header IN LISTS KM_FLOOR_HEADERS)
  cmake_path(GET header FILENAME name)
  cmake_path(GET header PARENT_PATH folder)
  if(NOT name IN_LIST KM_PRIVATE_HEADERS)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${KM_INSTALL_INCLUDEDIR}/${folder})
  endif()
endforeach()

# What the static libraries link: our own libraries of the platform and the simulated driver
# beneath them, found by walking the link interfaces, and the packages that the CMake package
# must find for its users (Threads). Each of ours is installed as libdravik_<name>.a, so that
# the names in the library folder say whose they are; an unknown imported target stops the
# configuration, since the package would not know where to find it.
set(KM_PACKAGE_DEPENDENCIES Threads::Threads)

# Appends `target` and what it links to KM_LINK_POSTORDER, each after what it links.
function(km_walk_links target)
  get_property(visited GLOBAL PROPERTY KM_LINK_VISITED)
  if(target IN_LIST visited)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY KM_LINK_VISITED ${target})
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    foreach(link IN LISTS links)
      if(link MATCHES "^\\$<INSTALL_INTERFACE:")
        continue()  # names of the installed package, for its users
      endif()
      if(link MATCHES "^\\$<BUILD_INTERFACE:(.+)>$")
        set(link ${CMAKE_MATCH_1})
      endif()
      if(link MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(link ${CMAKE_MATCH_1})
      endif()
      if(link MATCHES "^\\$<LINK_LIBRARY:WHOLE_ARCHIVE,(.+)>$")
        set(link ${CMAKE_MATCH_1})
        set_property(GLOBAL APPEND PROPERTY KM_WHOLE_ARCHIVES ${link})
      endif()
      if(NOT TARGET ${link})
        continue()
      endif()
      get_target_property(imported ${link} IMPORTED)
      if(imported)
        if(NOT link IN_LIST KM_PACKAGE_DEPENDENCIES)
          message(FATAL_ERROR "${target} links ${link}: cmake/Install.cmake must find it for the package's users")
        endif()
        continue()
      endif()
      km_walk_links(${link})
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY KM_LINK_POSTORDER ${target})
endfunction()

get_property(KM_PACKAGE_LIBRARIES GLOBAL PROPERTY KM_INSTALLED_LIBRARIES)
foreach(library IN LISTS KM_PACKAGE_LIBRARIES)
  km_walk_links(${library})
endforeach()
get_property(KM_LINK_ORDER GLOBAL PROPERTY KM_LINK_POSTORDER)
list(REVERSE KM_LINK_ORDER)  # each library before the libraries it links
foreach(library IN LISTS KM_LINK_ORDER)
  if(NOT library IN_LIST KM_PACKAGE_LIBRARIES)
    get_target_property(name ${library} EXPORT_NAME)  # set where an expression names it
    if(NOT name)
      string(REGEX REPLACE "^(km|dravik)_" "" name ${library})
    endif()
    set_target_properties(${library} PROPERTIES OUTPUT_NAME dravik_${name})
    km_install_library(TARGET ${library} NAME ${name})
  endif()
endforeach()

# --- The CMake package: find_package(Dravik) ------------------------------------------------
# The C++ runtime that a C-only project's programs need beside the static libraries: what the
# C++ compiler links by itself beyond what the C compiler does (GCC: stdc++ and m).
set(KM_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM KM_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
list(REMOVE_DUPLICATES KM_CXX_RUNTIME)
list(JOIN KM_CXX_RUNTIME " " KM_CXX_RUNTIME_TEXT)
list(JOIN KM_CXX_RUNTIME " " KM_CXX_RUNTIME)
install(EXPORT DravikTargets NAMESPACE Dravik:: DESTINATION ${KM_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/DravikConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/DravikConfig.cmake INSTALL_DESTINATION ${KM_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/DravikConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DravikConfig.cmake ${PROJECT_BINARY_DIR}/DravikConfigVersion.cmake
        DESTINATION ${KM_INSTALL_CMAKEDIR})

# --- pkg-config: dravik.pc ---------------------------------------------------------------------
# Its prefix is found from the file's own place, so that the installed tree works wherever it
# is installed (cmake --install --prefix, the package's staging, a copied tree).
# A plain link takes the shared library, which holds everything. A static link
# (pkg-config --static) takes libdravik.a, libdravik_module.a for Initialize and Finalize (it
# needs libdravik.a after it again), then every library that they link, in link order.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KM_PC_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" KM_PC_PREFIX "${KM_PC_PREFIX}")
  set(KM_PC_PREFIX "\${pcfiledir}/${KM_PC_PREFIX}")
endif()
# A library that must be linked whole (one whose objects nothing names) is wrapped in
# --whole-archive.
get_property(KM_WHOLE_ARCHIVES GLOBAL PROPERTY KM_WHOLE_ARCHIVES)
set(KM_PC_STATIC_LIBS "-ldravik_module")
foreach(library IN LISTS KM_LINK_ORDER)
  get_target_property(type ${library} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    get_target_property(file ${library} OUTPUT_NAME)
    if(NOT file)
      set(file ${library})
    endif()
    if(library IN_LIST KM_WHOLE_ARCHIVES)
      string(APPEND KM_PC_STATIC_LIBS " -Wl,--whole-archive -l${file} -Wl,--no-whole-archive")
    elseif(NOT library STREQUAL "dravik_module")
      string(APPEND KM_PC_STATIC_LIBS " -l${file}")
    endif()
  endif()
endforeach()
string(APPEND KM_PC_STATIC_LIBS " -lstdc++ -lm -pthread")
configure_file(${CMAKE_CURRENT_LIST_DIR}/dravik.pc.in ${PROJECT_BINARY_DIR}/dravik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dravik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# --- Programs, their man pages, the daemon's user unit -------------------------------------------
set(KM_PROGRAMS "")
foreach(program dravik_tool dravikd)
  if(TARGET ${program})
    list(APPEND KM_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${KM_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# dravik demo's example form and scenario, where the installed tool looks for them.
if(TARGET dravik_tool)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/dravik/demo/Card2.form ${PROJECT_SOURCE_DIR}/tools/dravik/demo/Demo.scenario
          DESTINATION ${CMAKE_INSTALL_DATADIR}/dravik/demo)
endif()

# The designer package, the class library's run-time package it links and the designer host,
# in a folder of their own in the library folder (dravik/), each finding the others beside it
# ($ORIGIN); dravik resources finds the package there by default.
if(TARGET km2208_package AND TARGET designer AND TARGET vcl_runtime)
  set_target_properties(km2208_package vcl_runtime designer PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS km2208_package vcl_runtime designer
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/dravik RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/dravik)
endif()

# The man pages are made from each program's --help by help2man, so that they never drift
# from it. Without help2man (or in a cross build, whose programs do not run here) there are
# none, and the programs' --help is the documentation.
find_program(KM_HELP2MAN help2man)
find_program(KM_GZIP gzip)
if(KM_HELP2MAN AND KM_GZIP AND NOT CMAKE_CROSSCOMPILING)
  set(KM_MAN_PAGES "")
  set(KM_MAN_NAME_dravik_tool "show, watch, record and set the KM2208 cards")
  set(KM_MAN_NAME_dravikd "simulated DRAVIK driver for the KM2208 cards")
  foreach(program IN LISTS KM_PROGRAMS)
    get_target_property(file ${program} OUTPUT_NAME)
    if(NOT file)
      set(file ${program})
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${file}.1)
    add_custom_command(OUTPUT ${page}.gz
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND ${KM_HELP2MAN} --no-info --section=1 --source=KM2208 --version-string=${PROJECT_VERSION}
                               "--name=${KM_MAN_NAME_${program}}" --output=${page} $<TARGET_FILE:${program}>
                       COMMAND ${KM_GZIP} -9nf ${page}
                       DEPENDS ${program}
                       COMMENT "Man page ${file}.1 from ${file} --help"
                       VERBATIM)
    list(APPEND KM_MAN_PAGES ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${KM_MAN_PAGES})
  install(FILES ${KM_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "No man pages: help2man or gzip missing, or a cross build")
endif()

# The files that name the prefix installed to, written at install time (cmake/InstallForPrefix.cmake):
# systemd's user unit, so that `systemctl --user enable --now dravikd` starts the simulated cards
# at every login, and the Python package's note of the library folder. The Python package's
# sources go to share/dravik/python, from where `pip install` takes them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/dravik DESTINATION ${CMAKE_INSTALL_DATADIR}/dravik/python
        PATTERN __pycache__ EXCLUDE PATTERN _installed.py EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/python/pyproject.toml DESTINATION ${CMAKE_INSTALL_DATADIR}/dravik/python)
set(KM_PREFIX_DRAVIKD "")
if(TARGET dravikd)
  set(KM_PREFIX_DRAVIKD "$<TARGET_FILE:dravikd>")
endif()
install(CODE "set(KM_PREFIX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(KM_PREFIX_STAGE \"${PROJECT_BINARY_DIR}/install-stage\")
set(KM_PREFIX_BIN_DRAVIKD \"${KM_PREFIX_DRAVIKD}\")
set(KM_PREFIX_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(KM_PREFIX_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(KM_PREFIX_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallForPrefix.cmake\")")

# --- The Debian package (./dev package) ----------------------------------------------------------
# One package with everything, installed under the configured prefix (./dev package configures
# /usr, where GNUInstallDirs gives the multiarch library folder). dpkg-shlibdeps finds the
# dependencies; the shlibs file and the ldconfig trigger come with the shared library. Its
# copyright and Debian changelog (cmake/debian/; the changelog's first entry is this version,
# which the package check holds it to) go to share/doc/dravik, as in every install.
set(KM_DEBIAN_REVISION 1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dravik)
if(KM_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
                     COMMAND ${KM_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
                     DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
                     COMMENT "changelog.Debian.gz")
  add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
  install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dravik)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dravik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KM_DEBIAN_REVISION})
set(KM_PACKAGE_MAINTAINER "KM2208 library developers <km2208-developers@example.org>"
    CACHE STRING "The Debian package's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${KM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver interface of the KM2208 data-acquisition cards, with a simulated driver")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "The DRAVIK driver interface for the KM2208 cards: the C library (shared\n"
       "and static, with its headers, a CMake package and a pkg-config file), the\n"
       "dravik tool, dravikd, the simulated driver, with a systemd user unit that\n"
       "starts it at login, the designer package and host, and the Python package.")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The Python package; h5py and pandas for dravik.read_recording's HDF5 files and DataFrames.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, python3-h5py, python3-pandas")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's private libraries (the designer's, in the library folder's dravik/) for dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/vcl)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The loader's cache is brought up to date by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
# The install's own prefix (/usr) with DESTDIR, so that the files written at install time name it.
set(CPACK_SET_DESTDIR ON)
include(CPack)
