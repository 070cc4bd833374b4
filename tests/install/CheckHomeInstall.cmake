# CheckHomeInstall.cmake - an install into a home prefix, and one staged with DESTDIR.
# Both work as installed: the user unit, its place, the Python package.
#
#   cmake -DBUILD_DIR=build -DSCRATCH=dir -DPYTHON=/usr/bin/python3 [-DSYSTEMD_ANALYZE=path] [-DCONFIG=c] -P CheckHomeInstall.cmake
#
# doc/install.md's `cmake --install build --prefix "$HOME/.local"` into a scratch home: the user unit
# starts that prefix's dravikd, lies in a folder the user manager searches for that home, and
# systemd-analyze verifies it (skipped, and said, without systemd); the Python package, installed
# with pip into a venv from the installed tree's wheel, writing nothing there, loads the library
# of that prefix. Then an install
# to /opt/dravik staged with DESTDIR: its unit names /opt/dravik, and no file names the stage.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/InstalledFiles.cmake)

set(home "${SCRATCH}/home")
set(prefix "${home}/.local")
file(REMOVE_RECURSE "${SCRATCH}")
km_install_fresh("${BUILD_DIR}" "${prefix}" "${CONFIG}")
km_check_user_unit("${prefix}" "${prefix}")
km_user_unit_dir(unit_dir "${prefix}")
set(unit "${prefix}/${unit_dir}/dravikd.service")

# The user manager of that home: its search path holds the unit's folder, and the unit verifies
# (its ExecStart is there and runs; its man page is found in the prefix's manual).
set(user_environment HOME=${home} XDG_RUNTIME_DIR=${SCRATCH}/run --unset=XDG_DATA_HOME --unset=XDG_CONFIG_HOME
                     --unset=XDG_DATA_DIRS MANPATH=${prefix}/share/man)
file(MAKE_DIRECTORY "${SCRATCH}/run")
file(CHMOD "${SCRATCH}/run" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
if(SYSTEMD_ANALYZE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${user_environment} ${SYSTEMD_ANALYZE} --user unit-paths
                  RESULT_VARIABLE status OUTPUT_VARIABLE paths ERROR_VARIABLE errors)
  string(REPLACE "\n" ";" paths "${paths}")
  if(NOT status EQUAL 0 OR NOT "${prefix}/${unit_dir}" IN_LIST paths)
    message(FATAL_ERROR "the user manager does not search ${prefix}/${unit_dir} (${status}): ${paths}${errors}")
  endif()
  set(man "")
  if(NOT EXISTS "${prefix}/share/man/man1/dravikd.1.gz")
    set(man --man=no)  # no help2man, no man page
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${user_environment} ${SYSTEMD_ANALYZE} --user ${man} verify "${unit}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT "${output}${errors}" STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify ${unit} (${status}):\n${output}${errors}")
  endif()
else()
  message("skipped: systemd-analyze is not installed (Debian: apt-get install systemd), the unit is not verified")
endif()

# The Python package from the installed tree, with pip into a venv, finds the prefix's library
# with nothing set: not the loader's path, not DRAVIK_LIBRARY.
set(offline_environment --unset=DRAVIK_LIBRARY --unset=LD_LIBRARY_PATH --unset=PYTHONPATH --unset=PIP_INDEX_URL
                        PIP_CONFIG_FILE=/dev/null PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 HOME=${home})
set(venv "${SCRATCH}/venv")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${offline_environment} ${PYTHON} -m venv --system-site-packages "${venv}"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "python3 -m venv failed (${status}): ${errors}")
endif()
# From the wheel that the install made, as from a tree of another user's: nothing is built and
# nothing written in the tree (a build from its sources wrote build/ and dravik.egg-info there,
# and failed where the tree is not the user's).
file(GLOB wheel "${prefix}/share/dravik/python/dravik-*-py3-none-any.whl")
list(LENGTH wheel wheels)
if(NOT wheels EQUAL 1)
  message(FATAL_ERROR "the install made no single Python wheel in ${prefix}/share/dravik/python: ${wheel}")
endif()
file(GLOB_RECURSE before LIST_DIRECTORIES true "${prefix}/*")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${offline_environment} "${venv}/bin/pip" install --no-index "${wheel}"
                WORKING_DIRECTORY "${SCRATCH}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pip install of ${wheel} failed (${status}):\n${output}${errors}")
endif()
file(GLOB_RECURSE after LIST_DIRECTORIES true "${prefix}/*")
if(NOT before STREQUAL after)
  list(REMOVE_ITEM after ${before})
  message(FATAL_ERROR "pip install of the wheel wrote into the installed tree: ${after}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${offline_environment} "${venv}/bin/python" -c
                        "import dravik; print(dravik.__file__); print(dravik.load().path)"
                WORKING_DIRECTORY "${SCRATCH}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
string(REPLACE "\n" ";" lines "${output}")
list(GET lines 0 where)
if(NOT status EQUAL 0 OR NOT where MATCHES "^${venv}/" OR NOT output MATCHES "\n${prefix}/lib[^\n]*/libdravik\\.so\\.0\n")
  message(FATAL_ERROR "the venv's package did not load ${prefix}'s library (${status}):\n${output}${errors}")
endif()

# Staged with DESTDIR for /opt/dravik: everything names /opt/dravik, nothing the stage.
set(stage "${SCRATCH}/stage")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /opt/dravik
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install with DESTDIR failed (${status}):\n${output}${errors}")
endif()
km_check_user_unit("${stage}/opt/dravik" /opt/dravik)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${stage}/*")
foreach(file IN LISTS staged)
  file(STRINGS "${file}" named REGEX "${stage}" LIMIT_COUNT 1)
  if(named)
    message(FATAL_ERROR "${file} names the stage ${stage}")
  endif()
endforeach()
message("${prefix}: the unit ${unit} starts its dravikd, the venv's package loads its library; DESTDIR holds")
