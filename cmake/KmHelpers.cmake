# Helpers shared by every folder.
# Libraries, programs and tests from our own sources, with their warnings.

# Warnings for targets built from our own sources only; errors when KM_WARNINGS_AS_ERRORS is on
# (CI and ./dev builds), so that a user's own build with another compiler is never stopped by one.
function(km_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  # GCC 12 at -O3 sees overlapping copies in the std::string insert that it inlines from
  # "text" + std::string (GCC bug 105329): a false positive, off for that version alone.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(KM_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# km_system_sources(out file ...)
# The files of one list that this system builds: a name ending in Posix.cpp only on POSIX, one
# ending in Win32.cpp only on Windows, every other on both. Each folder keeps one list of sources.
function(km_system_sources out)
  set(kept "")
  foreach(file IN LISTS ARGN)
    if(WIN32 AND file MATCHES "Posix\\.cpp$")
      continue()
    elseif(NOT WIN32 AND file MATCHES "Win32\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${file})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# km_add_library(NAME name [STATIC|SHARED|OBJECT|INTERFACE] SOURCES ...
#                [INCLUDES dir ...] [PUBLIC target ...] [PRIVATE target ...])
# One library of ours: its sources, its public include folders, what it links publicly and
# privately, and the warnings, at once; of the sources, those of this system (km_system_sources).
# STATIC unless told otherwise. An INTERFACE library has no sources and no warnings; its
# includes and PUBLIC links become its interface.
function(km_add_library)
  cmake_parse_arguments(L "STATIC;SHARED;OBJECT;INTERFACE" "NAME" "SOURCES;INCLUDES;PUBLIC;PRIVATE" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "km_add_library(${L_NAME}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  # The include folders are folders of the source and build trees: they hold for the build
  # only. An installed library names its installed folder itself (cmake/Install.cmake).
  set(includes "")
  foreach(folder IN LISTS L_INCLUDES)
    cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND includes "$<BUILD_INTERFACE:${folder}>")
  endforeach()
  set(L_INCLUDES ${includes})
  km_system_sources(L_SOURCES ${L_SOURCES})
  if(L_INTERFACE)
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${L_INCLUDES})
    target_link_libraries(${L_NAME} INTERFACE ${L_PUBLIC})
    return()
  endif()
  set(kind STATIC)
  foreach(candidate SHARED OBJECT)
    if(L_${candidate})
      set(kind ${candidate})
    endif()
  endforeach()
  add_library(${L_NAME} ${kind} ${L_SOURCES})
  if(L_INCLUDES)
    target_include_directories(${L_NAME} PUBLIC ${L_INCLUDES})
  endif()
  target_link_libraries(${L_NAME} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  km_warnings(${L_NAME})
endfunction()

# km_export_names(TARGET target MODULE file NAMES name ... [DATA name ...] [POSIX_ALSO name ...])
# The names a shared library of ours exports, undecorated with C linkage, and no other. On
# Windows a MODULE.def lists them; the variables among them (DATA) are marked DATA, so that the
# import library never offers one as a code stub; without stdcall fix-up, a function that lost
# the C calling convention fails to link instead of being exported under its cdecl name.
# Elsewhere a version script keeps every other name local (POSIX_ALSO: names only POSIX
# exports). Each file is written only when it changes, so that a configure relinks nothing.
function(km_export_names)
  cmake_parse_arguments(E "" "TARGET;MODULE" "NAMES;DATA;POSIX_ALSO" ${ARGN})
  if(WIN32)
    set(text "LIBRARY ${E_MODULE}.dll\nEXPORTS\n")
    foreach(name IN LISTS E_NAMES)
      if(name IN_LIST E_DATA)
        string(APPEND text "  ${name} DATA\n")
      else()
        string(APPEND text "  ${name}\n")
      endif()
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${E_MODULE}.def)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
    target_sources(${E_TARGET} PRIVATE ${file})
    target_link_options(${E_TARGET} PRIVATE -Wl,--disable-stdcall-fixup)
  else()
    list(JOIN E_NAMES ";\n    " names)
    set(text "{\n  global:\n    ${names};\n")
    foreach(name IN LISTS E_POSIX_ALSO)
      string(APPEND text "    ${name};\n")
    endforeach()
    string(APPEND text "  local: *;\n};\n")
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${E_MODULE}.map)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
    set_property(TARGET ${E_TARGET} APPEND PROPERTY LINK_DEPENDS ${file})
    target_link_options(${E_TARGET} PRIVATE -Wl,--version-script=${file})
  endif()
endfunction()

# km_add_program(NAME name SOURCES ... [LIBRARIES target ...] [OUTPUT_NAME file])
# One program of ours, with its libraries and the warnings.
function(km_add_program)
  cmake_parse_arguments(P "" "NAME;OUTPUT_NAME" "SOURCES;LIBRARIES" ${ARGN})
  km_system_sources(P_SOURCES ${P_SOURCES})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_LIBRARIES})
  if(P_OUTPUT_NAME)
    set_target_properties(${P_NAME} PROPERTIES OUTPUT_NAME ${P_OUTPUT_NAME})
  endif()
  km_warnings(${P_NAME})
endfunction()

# A test executable from our sources, with GoogleTest and the test support every test needs.
function(km_test_executable target sources libraries)
  km_add_program(NAME ${target} SOURCES ${sources} LIBRARIES ${libraries} GTest::gtest GTest::gtest_main)
  # No test may reach the user's settings: each executable gets a registry file of its own.
  if(TARGET km_test_private_registry)
    target_link_libraries(${target} PRIVATE km_test_private_registry)
  endif()
endfunction()

# km_add_test(NAME name SOURCES ... LIBRARIES ... LABELS ...)
# One GoogleTest executable, registered with CTest under its own name and labels.
#
# With KM_ONE_TEST_PROGRAM (the default on Windows, where every program runs under Wine and
# each start costs time) the sources join one program instead, TestSuite, which CTest runs
# once with the union of the labels. Tests labelled "window" create windows, which Wine gives
# only with a graphics driver, while the load-time message boxes of the other tests return at
# once only without one: they join a second program, WindowSuite, which runs in a Wine prefix
# of its own with Wine's null graphics driver (windows without a display). Tests labelled
# "posix" use POSIX-only code and are not built for Windows.
function(km_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  if(WIN32 AND "posix" IN_LIST T_LABELS)
    return()
  endif()
  if(KM_ONE_TEST_PROGRAM)
    set(suite TestSuite)
    if("window" IN_LIST T_LABELS)
      set(suite WindowSuite)
    endif()
    set(sources "")
    foreach(source IN LISTS T_SOURCES)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
      list(APPEND sources ${source})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY KM_${suite}_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY KM_${suite}_LIBRARIES ${T_LIBRARIES})
    set_property(GLOBAL APPEND PROPERTY KM_${suite}_LABELS ${T_LABELS})
    get_property(scheduled GLOBAL PROPERTY KM_${suite}_SCHEDULED)
    if(NOT scheduled)
      # At the end of the top directory, when every folder has added its tests.
      # (The suite's name is put in now: a deferred call reads its arguments when it runs.)
      cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL km_add_test_suite ${suite})")
      set_property(GLOBAL PROPERTY KM_${suite}_SCHEDULED TRUE)
    endif()
    return()
  endif()
  km_test_executable(${T_NAME} "${T_SOURCES}" "${T_LIBRARIES}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()

# One test program of KM_ONE_TEST_PROGRAM, from everything km_add_test gathered for it.
function(km_add_test_suite suite)
  get_property(sources GLOBAL PROPERTY KM_${suite}_SOURCES)
  get_property(libraries GLOBAL PROPERTY KM_${suite}_LIBRARIES)
  get_property(labels GLOBAL PROPERTY KM_${suite}_LABELS)
  list(REMOVE_DUPLICATES libraries)
  list(REMOVE_DUPLICATES labels)
  km_test_executable(${suite} "${sources}" "${libraries}")
  if(suite STREQUAL "WindowSuite" AND CMAKE_CROSSCOMPILING)
    set_target_properties(${suite} PROPERTIES CROSSCOMPILING_EMULATOR
      "${CMAKE_SOURCE_DIR}/cmake/wine-run.sh;--null-graphics;${CMAKE_BINARY_DIR}/wineprefix-window")
  endif()
  add_test(NAME ${suite} COMMAND ${suite})
  # The first run under Wine also creates the Wine prefix.
  set_tests_properties(${suite} PROPERTIES LABELS "${labels}" TIMEOUT 900)
endfunction()

# km_add_fuzzer(NAME name SOURCES ... LIBRARIES ...)
# One libFuzzer target; the test command runs each briefly (see ./dev).
function(km_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  km_add_program(NAME ${F_NAME} SOURCES ${F_SOURCES} LIBRARIES ${F_LIBRARIES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  # `fuzzers` builds them all and only what they need (./dev test builds no more).
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${F_NAME})
endfunction()

# km_add_resources(NAME name SCRIPT file.rc)
# The resources of a resource script, compiled into every module (program or shared library)
# that links `name`, each module its own copy, found through that module's instance handle
# (vcl/ModuleInstance.h). On Windows the resource compiler compiles the script; on POSIX
# cmake/EmbedResources.cmake makes the module's resource table from it at build time.
include(${CMAKE_CURRENT_LIST_DIR}/EmbedResources.cmake)
set(KM_EMBED_RESOURCES ${CMAKE_CURRENT_LIST_DIR}/EmbedResources.cmake)
function(km_add_resources)
  cmake_parse_arguments(R "" "NAME;SCRIPT" "" ${ARGN})
  cmake_path(ABSOLUTE_PATH R_SCRIPT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  cmake_path(GET R_SCRIPT PARENT_PATH folder)
  km_read_resource_script(${R_SCRIPT} entries scripts)
  set(files ${scripts})
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 2 path)
    list(APPEND files ${path})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${R_SCRIPT} ${scripts})
  if(WIN32)
    add_library(${R_NAME}_objects OBJECT ${R_SCRIPT})
    target_include_directories(${R_NAME}_objects PRIVATE ${folder})
    set_source_files_properties(${R_SCRIPT} PROPERTIES OBJECT_DEPENDS "${files}")
  else()
    set(table ${CMAKE_CURRENT_BINARY_DIR}/${R_NAME}.cpp)
    add_custom_command(OUTPUT ${table}
                       COMMAND ${CMAKE_COMMAND} -DSCRIPT=${R_SCRIPT} -DOUTPUT=${table} -P ${KM_EMBED_RESOURCES}
                       DEPENDS ${R_SCRIPT} ${files} ${KM_EMBED_RESOURCES}
                       COMMENT "Resource table of ${R_NAME}")
    # A library of its own, linked whole: nothing names the table (the instance handle refers
    # to it weakly), and a static library that holds the component must still carry it into
    # every module (the installed one asks for it by name, KmModuleResources: cmake/Install.cmake).
    add_library(${R_NAME}_table STATIC ${table})
    target_link_libraries(${R_NAME}_table PRIVATE km_vcl)
    km_warnings(${R_NAME}_table)
    add_library(${R_NAME} INTERFACE)
    target_link_libraries(${R_NAME} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${R_NAME}_table>")
    return()
  endif()
  add_library(${R_NAME} INTERFACE)
  target_link_libraries(${R_NAME} INTERFACE $<TARGET_OBJECTS:${R_NAME}_objects>)
endfunction()

# km_library_of(NAME name STATIC|SHARED OBJECTS objects [PRIVATE target ...])
# A static or shared form of a part whose sources an OBJECT library of km_add_library compiled
# once: the same objects, the same include folders and the same links.
function(km_library_of)
  cmake_parse_arguments(F "STATIC;SHARED" "NAME;OBJECTS" "PRIVATE" ${ARGN})
  set(kind STATIC)
  if(F_SHARED)
    set(kind SHARED)
  endif()
  add_library(${F_NAME} ${kind} $<TARGET_OBJECTS:${F_OBJECTS}>)
  get_target_property(includes ${F_OBJECTS} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${F_NAME} PUBLIC ${includes})
  endif()
  get_target_property(links ${F_OBJECTS} INTERFACE_LINK_LIBRARIES)
  if(links)
    target_link_libraries(${F_NAME} PUBLIC ${links})
  endif()
  target_link_libraries(${F_NAME} PRIVATE ${F_PRIVATE})
endfunction()
