# Cross build for 64-bit Windows with MinGW-w64 (the -posix thread model,
# which the tests' GoogleTest needs), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BMPMERGE_MINGW_TRIPLET x86_64-w64-mingw32)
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

# Wine runs the tests. Debian's `wine` starts the 64-bit loader when no 32-bit
# one is installed; `wine64` itself sits outside PATH, in /usr/lib/wine.
find_program(BMPMERGE_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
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
