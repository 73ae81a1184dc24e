# Cross build for 64-bit ARM Linux with Debian's cross compiler, linking
# Debian's arm64 multiarch libraries (cmake/debian_multiarch.cmake); the
# program is static and runs here under user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(BMPMERGE_AARCH64_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${BMPMERGE_AARCH64_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BMPMERGE_AARCH64_TRIPLET}-g++)
include(${CMAKE_CURRENT_LIST_DIR}/debian_multiarch.cmake)
bmpmerge_debian_multiarch(${BMPMERGE_AARCH64_TRIPLET} arm64)

# Libraries and headers that the build looks for come from the multiarch
# folders of the architecture; programs that run during the build come from
# the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${BMPMERGE_AARCH64_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# qemu-aarch64 (Debian's qemu-user) runs the ARM64 programs of the tests.
find_program(BMPMERGE_QEMU NAMES qemu-aarch64 qemu-aarch64-static NO_CMAKE_FIND_ROOT_PATH)
if(BMPMERGE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BMPMERGE_QEMU})
endif()
