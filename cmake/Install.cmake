# Install.cmake - what `cmake --install` and the Debian package put where.
# Headers, libraries, programs, man pages, the CMake package Dravik, dravik.pc and the daemon's systemd
# user unit.
#
# Included at the end of the top CMakeLists.txt, when every folder has declared its targets. It
# names targets only, so that the folders' CMakeLists hold no install rules. It ships the public
# libraries and the public headers only, each listed below.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public headers, each system's own: the C interface, the block's accessors (C++20), the
# version, and the component's header with what it includes of the class library and of the
# window system beneath it, and ModuleInstance.h, through which a module finds its own resources
# (the component's lamps among them). They keep the folders they are included by
# (`vcl/Controls.h`); every other header of the tree is private to it.
set(KM_DRIVER_HEADERS ${PROJECT_SOURCE_DIR}/driver/Dravik.h ${PROJECT_SOURCE_DIR}/driver/BlockAccess.h
                      ${PROJECT_BINARY_DIR}/driver/DravikVersion.h)
set(KM_COMPONENT_HEADERS ${PROJECT_SOURCE_DIR}/component/KM2208.h)
set(KM_FLOOR_HEADERS vcl/Classes.h vcl/Controls.h vcl/Graphics.h vcl/ModuleInstance.h platform/window/WinApi.h)
if(NOT WIN32)
  list(APPEND KM_FLOOR_HEADERS platform/window/WinApiPosix.h)
endif()
# Installs the floors' headers into `destination`, each in its folder.
function(km_install_floor_headers destination)
  foreach(header IN LISTS KM_FLOOR_HEADERS)
    cmake_path(GET header PARENT_PATH folder)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${destination}/${folder})
  endforeach()
endfunction()

# --- Windows: what ships to a Windows machine, in one folder ---------------------------------
# The DLL, its import library for MinGW and GCC, the .def for other toolchains (Microsoft's
# lib /def:Dravik.def makes their import library), the C header, and for C++ (GCC's dialect,
# C++20) the block's accessors and the component's header with what it includes.
# The programs beside it: dravik.exe, dravikd.exe and KM2208Demo.exe with its stored form
# Demo.form, which it reads beside itself. Each links the compiler's runtime and the library in
# and imports system DLLs only, but dravik.exe's `resources` loads the designer package
# Corvane.dll, which needs the class library's run-time package VclRt.dll: both ship as well
# (the DLLs alone; their import libraries are for building packages, which is not done there).
# The DLLs and the programs ship stripped, each with its debug information beside it in
# NAME.debug (objcopy --only-keep-debug), which its .gnu_debuglink names, so that a debugger
# finds it in the same folder.
if(WIN32)
  install(TARGETS km_driver_shared RUNTIME DESTINATION . ARCHIVE DESTINATION .)
  install(FILES ${KM_DRIVER_HEADERS} ${KM_COMPONENT_HEADERS} ${PROJECT_BINARY_DIR}/driver/Dravik.def DESTINATION .)
  km_install_floor_headers(.)
  set(KM_WINDOWS_PROGRAMS km_dravik_tool km_dravikd km_formdemo)
  set(KM_WINDOWS_PACKAGES km_package km_vcl_runtime)
  install(TARGETS ${KM_WINDOWS_PROGRAMS} RUNTIME DESTINATION .)
  install(PROGRAMS $<TARGET_FILE:km_package> $<TARGET_FILE:km_vcl_runtime> DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/formdemo/Demo.form DESTINATION .)
  set(KM_SHIPPED "")
  foreach(target km_driver_shared ${KM_WINDOWS_PROGRAMS} ${KM_WINDOWS_PACKAGES})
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
set_target_properties(km_driver_shared PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

# The public libraries, and no other: the shared library, and one static archive per public
# target, each holding the objects of the internal libraries beneath it that no archive it links
# holds already (each source compiled once, its objects in the build's own archive and here):
#
#   Dravik::dravik     libdravik.a         the C interface: unit Dravik, TRegistry, the registry,
#                                          the driver channel, the basics
#   Dravik::module     libdravik_module.a  Initialize and Finalize over it: the class library and
#                                          the window system beneath it, and on POSIX the
#                                          simulated driver that every module carries
#   Dravik::component  libkm2208_module.a  unit KM2208 with the module entries over all 25 units,
#                                          the lamps' resource table, the class library, the window
#                                          system and the simulated driver; instead of Dravik::module
#
# Objects that nothing names are asked for by name (-u): the simulated driver's registrar and
# the component's resource table. The headers go to include/dravik, which each target gives its
# users as their include folder, with the C++20 that BlockAccess.h needs (Dravik::block).
find_package(Threads REQUIRED)
set(KM_ARCHIVE_dravik km_driver km_vcl_registry km_registry km_channel km_base)
set(KM_ARCHIVE_module km_driver_module km_vcl_objects km_window km_sim km_sim_inprocess)
set(KM_ARCHIVE_component km_package_module km_package_units km_component km_component_resources_table
                         km_vcl_objects km_window km_sim km_sim_inprocess)
set(KM_SIMULATED_DRIVER_SYMBOL KmSimulatedDriverRegistrar)  # sim/inprocess/InProcessRegistrar.cpp
set(KM_RESOURCE_TABLE_SYMBOL KmModuleResources)             # cmake/EmbedResources.cmake

# km_public_archive(NAME name FILE file PARTS target ... [LINKS item ...] [SYMBOLS symbol ...])
# The archive `file` of the objects of `parts`, exported as Dravik::name.
function(km_public_archive)
  cmake_parse_arguments(A "" "NAME;FILE" "PARTS;LINKS;SYMBOLS" ${ARGN})
  set(target km_public_${A_NAME})
  set(objects "")
  foreach(part IN LISTS A_PARTS)
    list(APPEND objects $<TARGET_OBJECTS:${part}>)
  endforeach()
  add_library(${target} STATIC ${objects})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_FILE} EXPORT_NAME ${A_NAME} LINKER_LANGUAGE CXX
                        ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/public)
  target_link_libraries(${target} INTERFACE ${A_LINKS})
  foreach(symbol IN LISTS A_SYMBOLS)
    target_link_options(${target} INTERFACE "LINKER:-u,${symbol}")
  endforeach()
  install(TARGETS ${target} EXPORT DravikTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${KM_INSTALL_INCLUDEDIR})
endfunction()

set_target_properties(km_block PROPERTIES EXPORT_NAME block)
set_target_properties(km_driver_shared PROPERTIES EXPORT_NAME shared)
install(TARGETS km_block km_driver_shared EXPORT DravikTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} INCLUDES DESTINATION ${KM_INSTALL_INCLUDEDIR})
install(FILES ${KM_DRIVER_HEADERS} ${KM_COMPONENT_HEADERS} DESTINATION ${KM_INSTALL_INCLUDEDIR})
km_install_floor_headers(${KM_INSTALL_INCLUDEDIR})
km_public_archive(NAME dravik FILE dravik PARTS ${KM_ARCHIVE_dravik} LINKS km_block)
km_public_archive(NAME module FILE dravik_module PARTS ${KM_ARCHIVE_module}
                  LINKS km_public_dravik Threads::Threads ${CMAKE_DL_LIBS} SYMBOLS ${KM_SIMULATED_DRIVER_SYMBOL})
km_public_archive(NAME component FILE km2208_module PARTS ${KM_ARCHIVE_component}
                  LINKS km_public_dravik Threads::Threads ${CMAKE_DL_LIBS}
                  SYMBOLS ${KM_SIMULATED_DRIVER_SYMBOL} ${KM_RESOURCE_TABLE_SYMBOL})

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
# A plain link takes the shared library, which holds the driver interface. A static link
# (pkg-config --static) takes libdravik.a, libdravik_module.a for Initialize and Finalize (it
# needs libdravik.a after it again), the registrar of the simulated driver asked for by name, and
# the C++ runtime. km2208.pc is the component's, static only.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KM_PC_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" KM_PC_PREFIX "${KM_PC_PREFIX}")
  set(KM_PC_PREFIX "\${pcfiledir}/${KM_PC_PREFIX}")
endif()
# Our archives are named between -Bstatic and -Bdynamic, so that the system's libraries after them
# (the C++ runtime and libm, which a C compiler's link needs too) stay shared ones: a static
# libm beside a shared C library does not link.
set(KM_PC_STATIC_LIBS
    "-Wl,-Bstatic -ldravik_module -ldravik -Wl,-Bdynamic -Wl,-u,${KM_SIMULATED_DRIVER_SYMBOL}")
foreach(library IN LISTS CMAKE_DL_LIBS)
  string(APPEND KM_PC_STATIC_LIBS " -l${library}")
endforeach()
string(APPEND KM_PC_STATIC_LIBS " -lstdc++ -lm -pthread")
configure_file(${CMAKE_CURRENT_LIST_DIR}/dravik.pc.in ${PROJECT_BINARY_DIR}/dravik.pc @ONLY)
# km2208.pc: the component, which the shared library does not hold.
set(KM_PC_COMPONENT_LIBS "-Wl,-u,${KM_SIMULATED_DRIVER_SYMBOL} -Wl,-u,${KM_RESOURCE_TABLE_SYMBOL}")
foreach(library IN LISTS CMAKE_DL_LIBS)
  string(APPEND KM_PC_COMPONENT_LIBS " -l${library}")
endforeach()
string(APPEND KM_PC_COMPONENT_LIBS " -lstdc++ -lm -pthread")
configure_file(${CMAKE_CURRENT_LIST_DIR}/km2208.pc.in ${PROJECT_BINARY_DIR}/km2208.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dravik.pc ${PROJECT_BINARY_DIR}/km2208.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# --- Programs, their man pages, the daemon's user unit -------------------------------------------
set(KM_PROGRAMS "")
foreach(program km_dravik_tool km_dravikd)
  if(TARGET ${program})
    list(APPEND KM_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${KM_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# dravik demo's example form and scenario, where the installed tool looks for them.
if(TARGET km_dravik_tool)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/dravik/demo/Card2.form ${PROJECT_SOURCE_DIR}/tools/dravik/demo/Demo.scenario
          DESTINATION ${CMAKE_INSTALL_DATADIR}/dravik/demo)
endif()

# The designer package, the class library's run-time package it links and the designer host,
# in a folder of their own in the library folder (dravik/), each finding the others beside it
# ($ORIGIN); dravik resources finds the package there by default.
if(TARGET km_package AND TARGET km_designer AND TARGET km_vcl_runtime)
  set_target_properties(km_package km_vcl_runtime km_designer PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS km_package km_vcl_runtime km_designer
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/dravik RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/dravik)
endif()

# The man pages are made from each program's --help by help2man, so that they never drift
# from it. Without help2man (or in a cross build, whose programs do not run here) there are
# none, and the programs' --help is the documentation.
find_program(KM_HELP2MAN help2man)
find_program(KM_GZIP gzip)
if(KM_HELP2MAN AND KM_GZIP AND NOT CMAKE_CROSSCOMPILING)
  set(KM_MAN_PAGES "")
  set(KM_MAN_NAME_km_dravik_tool "show, watch, record and set the KM2208 cards")
  set(KM_MAN_NAME_km_dravikd "simulated DRAVIK driver for the KM2208 cards")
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
if(TARGET km_dravikd)
  set(KM_PREFIX_DRAVIKD "$<TARGET_FILE:km_dravikd>")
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
