# Helpers shared by every folder: warnings for our own code and test executables.

# Warnings as errors, for targets built from our own sources only.
function(km_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
endfunction()

# km_add_test(NAME name SOURCES ... LIBRARIES ... LABELS ...)
# One GoogleTest executable, registered with CTest under its own name and labels.
function(km_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  km_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBRARIES} GTest::gtest GTest::gtest_main)
  # No test may reach the user's settings: each executable gets a registry file of its own.
  if(TARGET km_test_private_registry)
    target_link_libraries(${T_NAME} PRIVATE km_test_private_registry)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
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
