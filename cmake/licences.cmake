# The licences of what is linked into the released program, read from the
# build machine. The program is static: beside our own code it holds parts
# of the C library and of GCC's run-time libraries (on Windows of the
# MinGW-w64 run-time and its thread library instead of the C library).
# For each of these components, from the files the compiler links:
# - the Debian package that holds them, its source package and version;
# - that package's copyright file.
# From them:
# - ${CMAKE_BINARY_DIR}/licenses/, which every archive carries: README.txt
#   (what the program holds, under which licence, in which file of the
#   folder), the licence texts and each component's copyright file;
# - BMPMERGE_BUILT_USING, the Debian package's Built-Using field;
# - for packaging/copyright.in, of each component its files
#   (BMPMERGE_<NAME>_FILES), source packages (BMPMERGE_<NAME>_SOURCE) and
#   the package of its copyright file (BMPMERGE_<NAME>_PACKAGE), and the
#   text of the GCC Runtime Library Exception (BMPMERGE_GCC_EXCEPTION).
#
# Included by cmake/packaging.cmake where a program is released.

# bmpmerge_component(NAME TITLE LICENCE TEXTS FILES): one component: its
# title, its licence (SPDX), the licence texts that go with it (names of
# /usr/share/common-licenses, or GCC-exception-3.1) and the files of it the
# compiler links.
set(BMPMERGE_COMPONENTS "")
macro(bmpmerge_component name title licence texts files)
  list(APPEND BMPMERGE_COMPONENTS ${name})
  set(component_${name}_title "${title}")
  set(component_${name}_licence "${licence}")
  set(component_${name}_texts ${texts})
  set(component_${name}_files ${files})
endmacro()

set(gcc_title "GCC's run-time libraries (libstdc++, libgcc)")
set(gcc_licence "GPL-3.0-or-later WITH GCC-exception-3.1")
if(WIN32)
  bmpmerge_component(mingw-w64 "the MinGW-w64 run-time"
    "ZPL-2.1, some files public domain or under other permissive licences"
    ""
    "crt2.o;libmingw32.a;libmingwex.a;libmsvcrt.a;libkernel32.a")
  bmpmerge_component(winpthreads "winpthreads, the thread library of MinGW-w64"
    "MIT (Expat), and BSD-3-Clause for its pthread.h" ""
    "libpthread.a;libwinpthread.a")
  bmpmerge_component(gcc "${gcc_title}" "${gcc_licence}"
    "GPL-3;GCC-exception-3.1" "crtbegin.o;crtend.o;libstdc++.a;libgcc.a;libgcc_eh.a")
else()
  bmpmerge_component(glibc "the GNU C Library" "LGPL-2.1-or-later"
    "LGPL-2.1" "rcrt1.o;crti.o;crtn.o;libc.a")
  bmpmerge_component(gcc "${gcc_title}" "${gcc_licence}"
    "GPL-3;GCC-exception-3.1" "crtbeginS.o;crtendS.o;libstdc++.a;libgcc.a;libgcc_eh.a")
endif()

find_program(BMPMERGE_DPKG_QUERY dpkg-query REQUIRED)

# The file the compiler links for `name`, and the Debian package holding it.
function(bmpmerge_linked_file name path_var package_var)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} links no ${name}")
  endif()
  file(REAL_PATH "${path}" path)
  execute_process(COMMAND ${BMPMERGE_DPKG_QUERY} -S ${path}
    OUTPUT_VARIABLE owner RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "no Debian package holds ${path}")
  endif()
  string(REGEX REPLACE "[:,].*" "" owner "${owner}")
  set(${path_var} ${path} PARENT_SCOPE)
  set(${package_var} ${owner} PARENT_SCOPE)
endfunction()

# TEXT as the body of a field of a Debian copyright file: each line indented
# by one blank, an empty line written as " .".
function(bmpmerge_field_body var text)
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

set(licences ${CMAKE_BINARY_DIR}/licenses)
file(REMOVE_RECURSE ${licences})
file(MAKE_DIRECTORY ${licences})
set(built_using "")
set(readme_entries "")
foreach(component IN LISTS BMPMERGE_COMPONENTS)
  string(TOUPPER ${component} upper)
  string(REPLACE "-" "_" upper ${upper})
  set(files "")
  set(packages "")
  foreach(name IN LISTS component_${component}_files)
    bmpmerge_linked_file(${name} path package)
    string(REGEX REPLACE "^/" "" path "${path}")
    string(APPEND files "\n ${path}")
    list(APPEND packages ${package})
  endforeach()
  list(REMOVE_DUPLICATES packages)
  set(sources "")
  foreach(package IN LISTS packages)
    execute_process(COMMAND ${BMPMERGE_DPKG_QUERY} -W
      "-f=\${source:Package} \${source:Version}" ${package}
      OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND sources "${source}")
    string(REPLACE " " " (= " source "${source})")
    list(APPEND built_using "${source}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(JOIN sources ", " sources)
  # The copyright file of the package that holds the component's first
  # file.
  list(GET packages 0 package)
  set(copyright /usr/share/doc/${package}/copyright)
  configure_file(${copyright} ${licences}/${component}-copyright.txt COPYONLY)
  set(text_files "")
  foreach(text IN LISTS component_${component}_texts)
    if(text STREQUAL "GCC-exception-3.1")
      # Not among Debian's common licences: its text from GCC's copyright
      # file, from its title to its last sentence.
      file(READ ${copyright} notice)
      string(FIND "${notice}" "GCC RUNTIME LIBRARY EXCEPTION" from)
      string(FIND "${notice}" "requirements of the license of GCC." to)
      if(from LESS 0 OR to LESS from)
        message(FATAL_ERROR "${copyright} holds no GCC Runtime Library Exception")
      endif()
      math(EXPR length "${to} + 35 - ${from}")
      string(SUBSTRING "${notice}" ${from} ${length} exception)
      file(WRITE ${licences}/GCC-exception-3.1.txt "${exception}\n")
      # As the body of a field of the Debian copyright file: each line
      # indented by one blank, an empty line written as " .".
      string(REGEX REPLACE "\n\n" "\n.\n" exception "${exception}")
      string(REPLACE "\n" "\n " BMPMERGE_GCC_EXCEPTION " ${exception}")
    else()
      configure_file(/usr/share/common-licenses/${text} ${licences}/${text}.txt COPYONLY)
    endif()
    list(APPEND text_files ${text}.txt)
  endforeach()
  list(APPEND text_files ${component}-copyright.txt)
  list(JOIN text_files ", " text_files)
  string(APPEND readme_entries
    "- ${component_${component}_title}\n"
    "  licence: ${component_${component}_licence}\n"
    "  texts: ${text_files}\n"
    "  from: ${sources}\n")
  # For the stanzas of packaging/copyright.in.
  set(BMPMERGE_${upper}_FILES "${files}")
  set(BMPMERGE_${upper}_SOURCE "${sources}")
  set(BMPMERGE_${upper}_PACKAGE "${package}")
endforeach()
list(REMOVE_DUPLICATES built_using)
list(SORT built_using)
list(JOIN built_using ", " BMPMERGE_BUILT_USING)

if(WIN32)
  set(program bmpmerge.exe)
else()
  set(program bmpmerge)
endif()
file(WRITE ${licences}/README.txt
  "The licences of what ${program} holds\n"
  "\n"
  "bmpmerge itself is released under the MIT licence: ../LICENSE.\n"
  "\n"
  "The program is linked statically, so it also holds the parts it uses of\n"
  "these libraries, each under its own licence (of the Debian source\n"
  "packages named, as they were on the machine that built it); the texts\n"
  "named are in this folder:\n"
  "\n"
  "${readme_entries}")
