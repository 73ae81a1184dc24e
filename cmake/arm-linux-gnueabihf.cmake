# Cross build for 32-bit ARM Linux (ARMv7, hard float: Debian's armhf) with
# Debian's cross compiler, linking Debian's armhf multiarch libraries
# (cmake/debian_multiarch.cmake); the program is static and runs here under
# user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
# What `uname -m` says on the boards this program is for.
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(BMPMERGE_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${BMPMERGE_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BMPMERGE_ARMHF_TRIPLET}-g++)
include(${CMAKE_CURRENT_LIST_DIR}/debian_multiarch.cmake)
bmpmerge_debian_multiarch(${BMPMERGE_ARMHF_TRIPLET} armhf)

# Libraries and headers that the build looks for come from the multiarch
# folders of the architecture; programs that run during the build come from
# the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${BMPMERGE_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# qemu-arm (Debian's qemu-user) runs the armhf programs of the tests.
find_program(BMPMERGE_QEMU NAMES qemu-arm qemu-arm-static NO_CMAKE_FIND_ROOT_PATH)
if(BMPMERGE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BMPMERGE_QEMU})
endif()
