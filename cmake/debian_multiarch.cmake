# Included by the toolchain files of the Linux cross builds: the program
# links Debian's multiarch development packages of its architecture (the
# same versions of the C library and of GCC's run-time libraries as the
# native build's), not the older ones the cross compiler's own packages
# carry, and reads their headers.
#
#   bmpmerge_debian_multiarch(TRIPLET DEB_ARCHITECTURE)
#
# The cross compiler is still the one that compiles and links; only where it
# looks changes: -nostdinc and the multiarch header folders, -B for the
# start files and libraries of /usr/lib/TRIPLET and of GCC's folder for that
# architecture. Where the multiarch packages are missing (a machine without
# the architecture added to dpkg's) the configure says so in one line and the
# build falls back on the cross compiler's own libraries, which behave the
# same, so that the suites still run there; BMPMERGE_MULTIARCH_MISSING then
# names the packages, and a release refuses it (cmake/licences.cmake).
function(bmpmerge_debian_multiarch triplet architecture)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT version MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpversion says '${version}'")
  endif()
  set(gcc /usr/lib/gcc/${triplet}/${version})
  # Each package, with a file the build cannot do without.
  set(needed
    "libc6-dev:${architecture}" /usr/lib/${triplet}/libc.a
    "libstdc++-${version}-dev:${architecture}" /usr/include/${triplet}/c++/${version}/bits/c++config.h
    "libgcc-${version}-dev:${architecture}" ${gcc}/libgcc.a)
  set(missing "")
  while(needed)
    list(POP_FRONT needed package file)
    if(NOT EXISTS ${file})
      list(APPEND missing ${package})
    endif()
  endwhile()
  if(missing)
    list(JOIN missing " " missing)
    message(NOTICE "-- bmpmerge: Debian's multiarch packages ${missing} are missing: the program links the cross compiler's own libraries instead, which a release refuses")
    set(BMPMERGE_MULTIARCH_MISSING "${missing}" PARENT_SCOPE)
    return()
  endif()
  set(flags -nostdinc)
  foreach(folder /usr/include/c++/${version} /usr/include/${triplet}/c++/${version}
                 /usr/include/c++/${version}/backward ${gcc}/include /usr/include/${triplet}
                 /usr/include)
    list(APPEND flags -isystem ${folder})
  endforeach()
  list(APPEND flags -B${gcc}/ -B/usr/lib/${triplet}/)
  list(JOIN flags " " flags)
  set(CMAKE_C_FLAGS_INIT "${flags}" PARENT_SCOPE)
  set(CMAKE_CXX_FLAGS_INIT "${flags}" PARENT_SCOPE)
  set(BMPMERGE_MULTIARCH_MISSING "" PARENT_SCOPE)
endfunction()
