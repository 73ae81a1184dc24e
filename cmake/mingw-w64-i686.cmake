# Cross build for 32-bit Windows with MinGW-w64, run under 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
# The 32-bit loader of Debian's wine32 (i386), which `wine` starts when it is
# installed; named by its path so that a machine without it runs no 32-bit
# test on a 64-bit loader that cannot start it. It keeps the prefix a
# 64-bit one (WoW64), as Windows on a 64-bit processor runs 32-bit programs.
set(BMPMERGE_WINE_NAMES wine)
set(BMPMERGE_WINE_ONLY_IN /usr/lib/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
