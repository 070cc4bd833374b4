# PythonWheel.cmake - the Python package as a wheel, built from a copy of its sources.
# So that nothing is written where they lie.
#
# Included for km_python_wheel (cmake/InstallForPrefix.cmake makes the installed tree's wheel),
# or run as a script for the build's own:
#   cmake -DSOURCES=python -DSCRATCH=dir -DDESTINATION=dir -DSTAMP=file -P PythonWheel.cmake
# The build's wheel has no _installed.py: the package then finds the library as from the
# sources (DRAVIK_LIBRARY, the venv, ~/.local/lib). Built with the system's python3 and its
# setuptools and wheel (Debian: python3-setuptools, python3-wheel), through the build backend's
# own entry (PEP 517), as pip would call it, with no pip and no index; without them it says
# so and makes no wheel.

# km_python_wheel(<package sources> <scratch> <destination> [<_installed.py>]): the wheel of the
# sources, with that _installed.py when one is given, built in the scratch folder (emptied
# first) and put into the destination folder.
function(km_python_wheel sources scratch destination)
  find_program(python python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT python)
    message(STATUS "No Python wheel: /usr/bin/python3 is missing")
    return()
  endif()
  set(copy "${scratch}/source")
  set(out "${scratch}/dist")
  file(REMOVE_RECURSE "${scratch}")
  file(MAKE_DIRECTORY "${copy}" "${out}")
  file(COPY "${sources}/pyproject.toml" "${sources}/dravik" DESTINATION "${copy}"
       PATTERN "__pycache__" EXCLUDE PATTERN "_installed.py" EXCLUDE)
  if(ARGC GREATER 3)
    file(COPY "${ARGV3}" DESTINATION "${copy}/dravik")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env PYTHONDONTWRITEBYTECODE=1 --unset=PYTHONPATH
                          "${python}" -c "import sys; from setuptools import build_meta; print(build_meta.build_wheel(sys.argv[1]))"
                          "${out}"
                  WORKING_DIRECTORY "${copy}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "[^\n]+$" wheel "${output}")
  if(NOT status EQUAL 0 OR NOT wheel MATCHES "^dravik-[^/]+-py3-none-any\\.whl$" OR NOT EXISTS "${out}/${wheel}")
    string(REGEX MATCH "[^\n]*Error[^\n]*" reason "${errors}")
    message(STATUS "No Python wheel: python3's setuptools could not build it (Debian: python3-setuptools, "
                   "python3-wheel): ${reason}")
    return()
  endif()
  if(KM_WHEEL_FOR_BUILD)
    file(COPY "${out}/${wheel}" DESTINATION "${destination}")
  else()
    file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${out}/${wheel}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(GLOB old "${DESTINATION}/dravik-*-py3-none-any.whl")
  if(old)
    file(REMOVE ${old})
  endif()
  set(KM_WHEEL_FOR_BUILD ON)
  km_python_wheel("${SOURCES}" "${SCRATCH}" "${DESTINATION}")
  file(TOUCH "${STAMP}")
endif()
