# Helpers shared by every folder: libraries, programs and tests from our own sources, with their warnings.

# Warnings for targets built from our own sources only; errors when KM_WARNINGS_AS_ERRORS is on
# (CI and ./dev builds), so that a user's own build with another compiler is never stopped by one.
function(km_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(KM_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# km_add_library(NAME name [STATIC|SHARED|OBJECT|INTERFACE] SOURCES ...
#                [INCLUDES dir ...] [PUBLIC target ...] [PRIVATE target ...])
# One library of ours: its sources, its public include folders, what it links publicly and
# privately, and the warnings, at once. STATIC unless told otherwise. An INTERFACE library
# has no sources and no warnings; its includes and PUBLIC links become its interface.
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

# km_add_program(NAME name SOURCES ... [LIBRARIES target ...] [OUTPUT_NAME file])
# One program of ours, with its libraries and the warnings.
function(km_add_program)
  cmake_parse_arguments(P "" "NAME;OUTPUT_NAME" "SOURCES;LIBRARIES" ${ARGN})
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
# once with the union of the labels. Tests labelled "posix" use POSIX-only code and are not
# built for Windows.
function(km_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  if(WIN32 AND "posix" IN_LIST T_LABELS)
    return()
  endif()
  if(KM_ONE_TEST_PROGRAM)
    set(sources "")
    foreach(source IN LISTS T_SOURCES)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
      list(APPEND sources ${source})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY KM_TEST_SUITE_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY KM_TEST_SUITE_LIBRARIES ${T_LIBRARIES})
    set_property(GLOBAL APPEND PROPERTY KM_TEST_SUITE_LABELS ${T_LABELS})
    get_property(scheduled GLOBAL PROPERTY KM_TEST_SUITE_SCHEDULED)
    if(NOT scheduled)
      # At the end of the top directory, when every folder has added its tests.
      cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL km_add_test_suite)
      set_property(GLOBAL PROPERTY KM_TEST_SUITE_SCHEDULED TRUE)
    endif()
    return()
  endif()
  km_test_executable(${T_NAME} "${T_SOURCES}" "${T_LIBRARIES}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()

# The one test program of KM_ONE_TEST_PROGRAM, from everything km_add_test gathered.
function(km_add_test_suite)
  get_property(sources GLOBAL PROPERTY KM_TEST_SUITE_SOURCES)
  get_property(libraries GLOBAL PROPERTY KM_TEST_SUITE_LIBRARIES)
  get_property(labels GLOBAL PROPERTY KM_TEST_SUITE_LABELS)
  list(REMOVE_DUPLICATES libraries)
  list(REMOVE_DUPLICATES labels)
  km_test_executable(TestSuite "${sources}" "${libraries}")
  add_test(NAME TestSuite COMMAND TestSuite)
  # The first run under Wine also creates the Wine prefix.
  set_tests_properties(TestSuite PROPERTIES LABELS "${labels}" TIMEOUT 900)
endfunction()

# km_add_fuzzer(NAME name SOURCES ... LIBRARIES ...)
# One libFuzzer target; the test command runs each briefly (see ./dev).
function(km_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  km_add_program(NAME ${F_NAME} SOURCES ${F_SOURCES} LIBRARIES ${F_LIBRARIES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
