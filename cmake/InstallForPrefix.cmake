# InstallForPrefix.cmake - the installed files that depend on the prefix actually installed to.
# Written at install time.
#
# `cmake --install --prefix` (and CPack, which installs with DESTDIR) chooses the prefix after
# the configuration, so what names it is made here, from CMAKE_INSTALL_PREFIX as the install
# gives it. cmake/Install.cmake runs this with KM_PREFIX_SOURCE_DIR, KM_PREFIX_STAGE (a folder of
# the build for the files made), KM_PREFIX_BINDIR, KM_PREFIX_LIBDIR and KM_PREFIX_DATADIR (the
# GNUInstallDirs folders); the install checks include it for the functions alone. DESTDIR is
# added by file(INSTALL) and never written into a file.
#
# - dravikd's systemd user unit, naming dravikd under the prefix, where the user manager looks
#   for that prefix: /usr and /usr/local have lib/systemd/user in its search path; any other
#   prefix (a home prefix such as ~/.local, whose share/ is XDG_DATA_HOME) share/systemd/user.
# - The Python package's _installed.py, naming the library folder, in the package's sources
#   (share/dravik/python) and, for /usr, in the copy that Debian's python3 imports
#   (lib/python3/dist-packages).
# - The Python package as a wheel with that _installed.py (share/dravik/python/dravik-VERSION-
#   py3-none-any.whl), made here from a copy of the sources in the build's stage, so that
#   `pip install` of the wheel from any installed tree, one not the user's too, builds nothing
#   and writes nothing in that tree. Made with the system's python3 and its setuptools and
#   wheel (Debian: python3-setuptools, python3-wheel); without them the install says so and
#   leaves the wheel out.

# km_user_unit_dir(<variable> <prefix>): the unit's folder, relative to the prefix.
function(km_user_unit_dir variable prefix)
  cmake_path(NORMAL_PATH prefix)
  string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
  if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
    set(${variable} lib/systemd/user PARENT_SCOPE)
  else()
    set(${variable} share/systemd/user PARENT_SCOPE)
  endif()
endfunction()

# km_python_site_dir(<variable> <prefix>): where the system's python3 imports the package from,
# relative to the prefix, or empty where it does not look (then `pip install` it from
# share/dravik/python).
function(km_python_site_dir variable prefix)
  cmake_path(NORMAL_PATH prefix)
  string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
  if(prefix STREQUAL "/usr")
    set(${variable} lib/python3/dist-packages PARENT_SCOPE)
  else()
    set(${variable} "" PARENT_SCOPE)
  endif()
endfunction()

function(km_full_dir variable dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(NORMAL_PATH full)
  string(REGEX REPLACE "(.)/$" "\\1" full "${full}")
  set(${variable} "${full}" PARENT_SCOPE)
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/PythonWheel.cmake")

if(DEFINED KM_PREFIX_SOURCE_DIR)
  file(MAKE_DIRECTORY "${KM_PREFIX_STAGE}")
  if(EXISTS "${KM_PREFIX_BIN_DRAVIKD}")
    km_full_dir(bindir "${KM_PREFIX_BINDIR}")
    set(KM_DRAVIKD "${bindir}/dravikd")
    km_user_unit_dir(unit_dir "${CMAKE_INSTALL_PREFIX}")
    configure_file("${KM_PREFIX_SOURCE_DIR}/sim/daemon/dravikd.service.in" "${KM_PREFIX_STAGE}/dravikd.service" @ONLY)
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${unit_dir}" TYPE FILE FILES "${KM_PREFIX_STAGE}/dravikd.service")
  endif()

  km_full_dir(libdir "${KM_PREFIX_LIBDIR}")
  km_full_dir(datadir "${KM_PREFIX_DATADIR}")
  file(WRITE "${KM_PREFIX_STAGE}/_installed.py"
       "\"\"\"_installed.py - written by the install: the library folder of the tree this package came from.\"\"\"\n\n"
       "LIBRARY_DIR = \"${libdir}\"\n")
  file(INSTALL DESTINATION "${datadir}/dravik/python/dravik" TYPE FILE FILES "${KM_PREFIX_STAGE}/_installed.py")
  km_python_wheel("${KM_PREFIX_SOURCE_DIR}/python" "${KM_PREFIX_STAGE}/python-wheel" "${datadir}/dravik/python"
                  "${KM_PREFIX_STAGE}/_installed.py")
  km_python_site_dir(site_dir "${CMAKE_INSTALL_PREFIX}")
  if(site_dir)
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${site_dir}" TYPE DIRECTORY
         FILES "${KM_PREFIX_SOURCE_DIR}/python/dravik" PATTERN "__pycache__" EXCLUDE)
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${site_dir}/dravik" TYPE FILE FILES "${KM_PREFIX_STAGE}/_installed.py")
  endif()
endif()
