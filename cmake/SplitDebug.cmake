# SplitDebug.cmake - each shipped binary's debug information apart, at install time.
# The debug information goes into NAME.debug beside the binary, the binary stripped and linked to it.
#
# cmake/Install.cmake runs this with KM_OBJCOPY, KM_STRIP and KM_SHIPPED (the file names, in the
# install's one folder). objcopy --only-keep-debug keeps the sections a debugger reads; the
# binary is stripped of them and of its symbols (a DLL's exports stay in its export table);
# --add-gnu-debuglink records NAME.debug with its checksum, which GDB looks for beside the binary.
foreach(name IN LISTS KM_SHIPPED)
  set(binary "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${name}")
  set(debug "${binary}.debug")
  foreach(step "--only-keep-debug;${binary};${debug}" "STRIP;--strip-all;${binary}"
               "--add-gnu-debuglink=${debug};${binary}")
    set(tool "${KM_OBJCOPY}")
    if(step MATCHES "^STRIP;")
      set(tool "${KM_STRIP}")
      list(REMOVE_AT step 0)
    endif()
    # objcopy names the debug file by the link's file name; it runs in the binary's folder.
    get_filename_component(folder "${binary}" DIRECTORY)
    execute_process(COMMAND "${tool}" ${step} WORKING_DIRECTORY "${folder}" RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${tool} ${step} failed (${status}): ${errors}")
    endif()
  endforeach()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${debug}")
  message(STATUS "Split: ${binary} (debug information in ${name}.debug)")
endforeach()
