# Helpers shared by every folder: warnings for our own code and test executables.

# Warnings as errors, for targets built from our own sources only.
function(km_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
endfunction()

# A test executable from our sources, with GoogleTest and the test support every test needs.
function(km_test_executable target sources libraries)
  add_executable(${target} ${sources})
  km_warnings(${target})
  target_link_libraries(${target} PRIVATE ${libraries} GTest::gtest GTest::gtest_main)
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
  add_executable(${F_NAME} ${F_SOURCES})
  km_warnings(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBRARIES})
endfunction()
