# What the cross builds for Windows with MinGW-w64 share (the -posix thread
# model, which the tests' GoogleTest needs), run under Wine. Included by
# mingw-w64-x86_64.cmake and mingw-w64-i686.cmake, which set before it:
#   CMAKE_SYSTEM_PROCESSOR  x86_64 or i686, the first word of the triplet
#   BMPMERGE_WINE_NAMES     the names of the Wine loader that runs the tests
#   BMPMERGE_WINE_ONLY_IN   the one folder it is looked for in (optional)
set(CMAKE_SYSTEM_NAME Windows)

set(BMPMERGE_MINGW_TRIPLET ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${BMPMERGE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BMPMERGE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BMPMERGE_MINGW_TRIPLET}-windres)

# Headers and libraries come from the MinGW-w64 tree only; programs that run
# during the build come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${BMPMERGE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the tests.
if(BMPMERGE_WINE_ONLY_IN)
  find_program(BMPMERGE_WINE NAMES ${BMPMERGE_WINE_NAMES} PATHS ${BMPMERGE_WINE_ONLY_IN}
    NO_DEFAULT_PATH)
else()
  find_program(BMPMERGE_WINE NAMES ${BMPMERGE_WINE_NAMES} PATHS /usr/lib/wine
    NO_CMAKE_FIND_ROOT_PATH)
endif()
find_program(BMPMERGE_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(BMPMERGE_PYTHON NAMES python3 NO_CMAKE_FIND_ROOT_PATH)
if(BMPMERGE_WINE AND BMPMERGE_PYTHON)
  # A Wine prefix of the build's own, so that test runs neither depend on nor
  # change ~/.wine. Created by the first program Wine starts in it.
  set(BMPMERGE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  # tests/wine_run.py runs a program once more when Wine itself failed to
  # start it, and hands on every other ending.
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEPREFIX=${BMPMERGE_WINEPREFIX}
      ${BMPMERGE_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../tests/wine_run.py ${BMPMERGE_WINE})
endif()
