# Cross build for 32-bit ARM Linux (ARMv7, hard float: Debian's armhf) with
# Debian's cross compiler; the program is static and runs here under
# user-mode emulation.
#
# The compiler is the cross package's, but every header and library it
# builds and links with is of Debian's armhf packages themselves, as a
# native armhf build has them (multiarch: libc6-dev:armhf,
# libstdc++-12-dev:armhf, libgcc-12-dev:armhf): those get the security
# updates of the release, where the cross compiler's own copies
# (libc6-dev-armhf-cross and the like) are rebuilt from them only now and
# then and lag behind.
set(CMAKE_SYSTEM_NAME Linux)
# What `uname -m` says on the boards this program is for.
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(BMPMERGE_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${BMPMERGE_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BMPMERGE_ARMHF_TRIPLET}-g++)

# The multiarch folders: the C library's headers and files, and GCC's
# run-time of the compiler's major version (its headers, libstdc++,
# libgcc and their start files).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
  OUTPUT_VARIABLE BMPMERGE_ARMHF_GCC_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
set(BMPMERGE_ARMHF_LIBC /usr/lib/${BMPMERGE_ARMHF_TRIPLET})
set(BMPMERGE_ARMHF_GCC /usr/lib/gcc/${BMPMERGE_ARMHF_TRIPLET}/${BMPMERGE_ARMHF_GCC_VERSION})
foreach(needed ${BMPMERGE_ARMHF_LIBC}/libc.a ${BMPMERGE_ARMHF_GCC}/libstdc++.a
               /usr/include/${BMPMERGE_ARMHF_TRIPLET}/c++/${BMPMERGE_ARMHF_GCC_VERSION})
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "no ${needed}: the armhf build needs Debian's armhf packages "
      "libc6-dev:armhf, libstdc++-${BMPMERGE_ARMHF_GCC_VERSION}-dev:armhf and "
      "libgcc-${BMPMERGE_ARMHF_GCC_VERSION}-dev:armhf")
  endif()
endforeach()

# Headers: none of the cross compiler's own search path, only the armhf
# packages' (libstdc++'s, GCC's own of libgcc-12-dev:armhf, the C
# library's), in the order a native compiler searches them.
set(BMPMERGE_ARMHF_INCLUDES
  /usr/include/c++/${BMPMERGE_ARMHF_GCC_VERSION}
  /usr/include/${BMPMERGE_ARMHF_TRIPLET}/c++/${BMPMERGE_ARMHF_GCC_VERSION}
  /usr/include/c++/${BMPMERGE_ARMHF_GCC_VERSION}/backward
  ${BMPMERGE_ARMHF_GCC}/include
  /usr/include/${BMPMERGE_ARMHF_TRIPLET}
  /usr/include)
set(flags "-nostdinc -nostdinc++")
foreach(folder IN LISTS BMPMERGE_ARMHF_INCLUDES)
  string(APPEND flags " -isystem ${folder}")
endforeach()
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
# Libraries and start files: the folders given by -B come before the cross
# compiler's own, for the files it links by name (crt1.o, libc.a,
# libstdc++.a, ...). cmake/licences.cmake asks the compiler with the same
# options which files it links.
set(BMPMERGE_TOOLCHAIN_LINK_OPTIONS -B${BMPMERGE_ARMHF_GCC}/ -B${BMPMERGE_ARMHF_LIBC}/)
list(JOIN BMPMERGE_TOOLCHAIN_LINK_OPTIONS " " link_flags)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")

set(CMAKE_FIND_ROOT_PATH /usr/lib/${BMPMERGE_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-arm (Debian's qemu-user) runs the armhf programs of the tests.
find_program(BMPMERGE_QEMU NAMES qemu-arm qemu-arm-static NO_CMAKE_FIND_ROOT_PATH)
if(BMPMERGE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BMPMERGE_QEMU})
endif()
