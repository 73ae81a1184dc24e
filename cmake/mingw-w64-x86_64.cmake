# Cross build for 64-bit Windows with MinGW-w64, run under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# Debian's `wine` starts the 64-bit loader when no 32-bit one is installed;
# `wine64` itself sits outside PATH, in /usr/lib/wine.
set(BMPMERGE_WINE_NAMES wine wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
