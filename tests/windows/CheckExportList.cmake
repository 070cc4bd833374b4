# CheckExportList.cmake - DRAVIK_EXPORTS against the driver interface's fixed list of names.
#
#   cmake -DEXPORTS=a,b,... -DINTERFACE=a,b,... -P CheckExportList.cmake
#
# Fails when the export list holds a name twice, a name outside the interface, or misses one.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" exports "${EXPORTS}")
string(REPLACE "," ";" interface "${INTERFACE}")

set(unique ${exports})
list(REMOVE_DUPLICATES unique)
list(LENGTH exports exportCount)
list(LENGTH unique uniqueCount)
if(NOT exportCount EQUAL uniqueCount)
  message(FATAL_ERROR "DRAVIK_EXPORTS names a symbol twice: ${exports}")
endif()

set(foreign ${exports})
list(REMOVE_ITEM foreign ${interface})
if(foreign)
  message(FATAL_ERROR "DRAVIK_EXPORTS names symbols outside the driver interface: ${foreign}")
endif()

set(missing ${interface})
list(REMOVE_ITEM missing ${exports})
if(missing)
  message(FATAL_ERROR "DRAVIK_EXPORTS lacks names of the driver interface: ${missing}")
endif()
message("DRAVIK_EXPORTS holds every name of the driver interface")
