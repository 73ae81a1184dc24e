# The licences of what is linked into the released program, read from the
# build machine. The program is static: beside our own code it holds parts
# of the C library and of GCC's run-time libraries (on Windows of the
# MinGW-w64 run-time instead of the C library: the program links the C++
# run-time of the win32 thread model, so no thread library, and a stack
# protector of its own, so no libssp).
# For each of these components, from the files the compiler links:
# - the Debian package that holds them, and the source package their code
#   was built from: the package's own source, or, for a package that wraps
#   another package's build (a cross compiler's libraries), the source its
#   Built-Using field names for the component;
# - that package's copyright file.
# From them:
# - ${CMAKE_BINARY_DIR}/licenses/, which every archive carries: README.txt
#   (what the program holds, under which licence, in which file of the
#   folder), the licence texts, each component's copyright file and, where
#   the C library is linked in, where its corresponding source is;
# - BMPMERGE_BUILT_USING, the Debian package's Built-Using field;
# - for packaging/copyright.in: the licence of the whole package
#   (BMPMERGE_PACKAGE_LICENSE), a comment on the libraries
#   (BMPMERGE_LIBRARIES_COMMENT) and the stanza of the program with the
#   libraries' licence paragraphs (BMPMERGE_LIBRARY_STANZAS, of
#   packaging/copyright-libraries.in).
#
# Only a release needs these records. Where the Debian package database is
# missing or knows none of the linked files (another distribution, a
# compiler of one's own), the configure says so in one line and leaves the
# records out of what the build packs: BMPMERGE_LICENCES is then OFF.
# tools/release sets BMPMERGE_LICENCES_REQUIRED, which stops the configure
# there instead.
#
# Included by cmake/packaging.cmake.

option(BMPMERGE_LICENCES_REQUIRED
  "Stop the configure where the licences of the linked libraries cannot be read (a release)" OFF)
set(BMPMERGE_SOURCE_CACHE "" CACHE PATH
  "Where a release fetches the Debian source package of the C library it links, to carry it")

# bmpmerge_component(NAME TITLE LICENCE SPDX TEXTS SOURCE FILES): one
# component: its title, its licence in words, the same as an SPDX licence
# expression (a LicenseRef- in it is explained by the variable
# licence_ref_<id>), the licence texts that go with it (names of
# /usr/share/common-licenses, or GCC-exception-3.1), the name of the Debian
# source package its code comes from (a regular expression) and the files
# of it the compiler links, each LIBRARY:FILE where the component is made of
# several libraries (its own NAME where no LIBRARY is given).
set(BMPMERGE_COMPONENTS "")
macro(bmpmerge_component name title licence spdx texts source files)
  list(APPEND BMPMERGE_COMPONENTS ${name})
  set(component_${name}_title "${title}")
  set(component_${name}_licence "${licence}")
  set(component_${name}_spdx "${spdx}")
  set(component_${name}_texts ${texts})
  set(component_${name}_source "${source}")
  set(component_${name}_entries ${files})
  set(component_${name}_files "")
  foreach(entry IN ITEMS ${files})
    string(REGEX REPLACE "^.*:" "" entry "${entry}")
    list(APPEND component_${name}_files ${entry})
  endforeach()
endmacro()

set(gcc_title "GCC's run-time libraries (libstdc++, libgcc)")
set(gcc_licence "GPL-3.0-or-later WITH GCC-exception-3.1")
if(WIN32)
  set(licence_ref_mingw-w64-others "Parts of the MinGW-w64 run-time are in the \
public domain or under other permissive licences; the Debian copyright file of \
mingw-w64, licenses/mingw-w64-copyright.txt of the zip, names each file's.")
  bmpmerge_component(mingw-w64 "the MinGW-w64 run-time"
    "ZPL-2.1, some files public domain or under other permissive licences"
    "ZPL-2.1 AND LicenseRef-mingw-w64-others" "" "^mingw-w64$"
    "crt2.o;libmingw32.a;libmingwex.a;libmsvcrt.a;libkernel32.a")
  bmpmerge_component(gcc "${gcc_title}" "${gcc_licence}" "${gcc_licence}"
    "GPL-3;GCC-exception-3.1" "^gcc-[0-9]+$"
    "libgcc:crtbegin.o;libgcc:crtend.o;libstdc++:libstdc++.a;libgcc:libgcc.a;libgcc:libgcc_eh.a")
elseif(BMPMERGE_STATIC_PIE OR NOT BMPMERGE_STATIC)
  bmpmerge_component(glibc "the GNU C Library" "LGPL-2.1-or-later" "LGPL-2.1-or-later"
    "LGPL-2.1" "^glibc$" "rcrt1.o;crti.o;crtn.o;libc.a")
  bmpmerge_component(gcc "${gcc_title}" "${gcc_licence}" "${gcc_licence}"
    "GPL-3;GCC-exception-3.1" "^gcc-[0-9]+$"
    "libgcc:crtbeginS.o;libgcc:crtendS.o;libstdc++:libstdc++.a;libgcc:libgcc.a;libgcc:libgcc_eh.a")
else()
  # The start files of a static program at a fixed address.
  bmpmerge_component(glibc "the GNU C Library" "LGPL-2.1-or-later" "LGPL-2.1-or-later"
    "LGPL-2.1" "^glibc$" "crt1.o;crti.o;crtn.o;libc.a")
  bmpmerge_component(gcc "${gcc_title}" "${gcc_licence}" "${gcc_licence}"
    "GPL-3;GCC-exception-3.1" "^gcc-[0-9]+$"
    "libgcc:crtbeginT.o;libgcc:crtend.o;libstdc++:libstdc++.a;libgcc:libgcc.a;libgcc:libgcc_eh.a")
endif()

find_program(BMPMERGE_DPKG_QUERY dpkg-query)

# The file the program's link takes for `name`, and the Debian package
# holding it; the package is empty, and `unknown_var` says why, where that
# cannot be told. The Windows program's GCC files are those of the win32
# thread model (BMPMERGE_WIN32_THREADS_CXX, from CMakeLists.txt).
function(bmpmerge_linked_file name path_var package_var unknown_var)
  set(${package_var} "" PARENT_SCOPE)
  set(driver ${CMAKE_CXX_COMPILER})
  if(BMPMERGE_WIN32_THREADS_CXX)
    set(driver ${BMPMERGE_WIN32_THREADS_CXX})
  endif()
  # The compiler's own options of the toolchain (the multiarch folders of a
  # cross build) decide which file it links.
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
  execute_process(COMMAND ${driver} ${flags} -print-file-name=${name}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}")
    set(${unknown_var} "${driver} links no ${name}" PARENT_SCOPE)
    return()
  endif()
  file(REAL_PATH "${path}" path)
  set(${path_var} ${path} PARENT_SCOPE)
  if(NOT EXISTS "${BMPMERGE_DPKG_QUERY}")
    set(${unknown_var} "no dpkg-query" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${BMPMERGE_DPKG_QUERY} -S ${path}
    OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR owner STREQUAL "")
    set(${unknown_var} "no Debian package holds ${path}" PARENT_SCOPE)
    return()
  endif()
  # "package:architecture: path" (or "package: path"): the package with its
  # architecture, where dpkg gives one, since a machine with several may
  # hold the same package for each.
  string(REGEX REPLACE "[,]?[ ]*: /.*$" "" owner "${owner}")
  string(REGEX REPLACE ",.*" "" owner "${owner}")
  set(${package_var} ${owner} PARENT_SCOPE)
endfunction()

# The source packages, each "name version", that the code of `package`
# comes from for a component whose source is named by the regular
# expression `source`: the package's own source where it is that one, else
# those of the package's Built-Using that are. Empty, and `unknown_var` says
# why, where neither is.
function(bmpmerge_true_sources package source sources_var unknown_var)
  set(${sources_var} "" PARENT_SCOPE)
  execute_process(COMMAND ${BMPMERGE_DPKG_QUERY} -W
    "-f=\${source:Package} \${source:Version}\n\${Built-Using}" ${package}
    OUTPUT_VARIABLE fields ERROR_QUIET RESULT_VARIABLE status)
  string(REGEX MATCH "^([^ \n]+) ([^\n]+)\n(.*)$" fields "${fields}")
  if(NOT status EQUAL 0 OR NOT fields)
    set(${unknown_var} "dpkg-query knows no source of ${package}" PARENT_SCOPE)
    return()
  endif()
  set(own "${CMAKE_MATCH_1}")
  set(own_version "${CMAKE_MATCH_2}")
  string(STRIP "${CMAKE_MATCH_3}" built_using)
  if(own MATCHES "${source}")
    set(${sources_var} "${own} ${own_version}" PARENT_SCOPE)
    return()
  endif()
  set(found "")
  string(REPLACE "," ";" entries "${built_using}")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^ *([^ ]+) +\\(= *([^ )]+) *\\) *$")
      set(name "${CMAKE_MATCH_1}")
      set(version "${CMAKE_MATCH_2}")
      if(name MATCHES "${source}")
        list(APPEND found "${name} ${version}")
      endif()
    endif()
  endforeach()
  if(NOT found)
    set(${unknown_var}
      "neither ${package} (of ${own}) nor its Built-Using names a source ${source}"
      PARENT_SCOPE)
    return()
  endif()
  set(${sources_var} "${found}" PARENT_SCOPE)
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

# What each component's files are, and where its code comes from; the
# first thing that cannot be told ends the reading. A Linux program linked
# with the shared C library (for the sanitizers) is never released: its
# records are left out without a word.
set(unknown "")
set(BMPMERGE_COMPONENTS_READ ${BMPMERGE_COMPONENTS})
# A cross build that fell back on its compiler's own libraries
# (cmake/debian_multiarch.cmake) would release older ones than the native
# program's.
if(BMPMERGE_MULTIARCH_MISSING AND BMPMERGE_LICENCES_REQUIRED)
  message(FATAL_ERROR "a release links Debian's multiarch libraries, and ${BMPMERGE_MULTIARCH_MISSING} are missing: install them (tools/debian_packages.sh adds the architecture)")
endif()
if(NOT WIN32 AND NOT BMPMERGE_STATIC)
  set(unknown "linked with the shared C library")
  set(BMPMERGE_COMPONENTS_READ "")
endif()
foreach(component IN LISTS BMPMERGE_COMPONENTS_READ)
  set(packages "")
  foreach(name IN LISTS component_${component}_files)
    bmpmerge_linked_file(${name} path package unknown)
    if(unknown)
      break()
    endif()
    list(APPEND packages ${package})
  endforeach()
  if(unknown)
    break()
  endif()
  list(REMOVE_DUPLICATES packages)
  set(sources "")
  foreach(package IN LISTS packages)
    bmpmerge_true_sources(${package} "${component_${component}_source}"
      true_sources unknown)
    if(unknown)
      break()
    endif()
    list(APPEND sources ${true_sources})
    # The package that wraps another's build, for README.txt.
    execute_process(COMMAND ${BMPMERGE_DPKG_QUERY} -W
      "-f=\${source:Package} \${source:Version}" ${package}
      OUTPUT_VARIABLE wrapper OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT wrapper IN_LIST true_sources)
      list(APPEND component_${component}_packaged "${package} (${wrapper})")
    endif()
  endforeach()
  if(unknown)
    break()
  endif()
  list(REMOVE_DUPLICATES sources)
  set(component_${component}_sources ${sources})
  set(component_${component}_packages ${packages})
endforeach()

set(BMPMERGE_LICENCES ON)
set(BMPMERGE_BUILT_USING "")
set(BMPMERGE_PACKAGE_LICENSE "Expat")
set(BMPMERGE_LIBRARY_STANZAS "")
set(licences ${CMAKE_BINARY_DIR}/licenses)
file(REMOVE_RECURSE ${licences} ${CMAKE_BINARY_DIR}/components.json)
if(unknown)
  if(BMPMERGE_LICENCES_REQUIRED)
    message(FATAL_ERROR "the licences of the linked libraries cannot be read: ${unknown}")
  endif()
  if(BMPMERGE_COMPONENTS_READ)
    message(NOTICE "-- bmpmerge: the licences of the linked libraries are left out of the packages (${unknown}); a release needs Debian's package database")
  endif()
  set(BMPMERGE_LICENCES OFF)
  string(CONCAT BMPMERGE_LIBRARIES_COMMENT
    " The libraries linked into the\n"
    " program are not recorded here: the build that made this package could\n"
    " not read their licences.")
  return()
endif()

file(MAKE_DIRECTORY ${licences})
set(built_using "")
set(readme_entries "")
foreach(component IN LISTS BMPMERGE_COMPONENTS)
  string(TOUPPER ${component} upper)
  string(REPLACE "-" "_" upper ${upper})
  set(sources ${component_${component}_sources})
  foreach(source IN LISTS sources)
    string(REPLACE " " " (= " source "${source})")
    list(APPEND built_using "${source}")
  endforeach()
  list(JOIN sources ", " sources)
  # The copyright file of the package that holds the component's first
  # file.
  list(GET component_${component}_packages 0 package)
  string(REGEX REPLACE ":.*" "" package "${package}")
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
      bmpmerge_field_body(BMPMERGE_GCC_EXCEPTION "${exception}")
    else()
      configure_file(/usr/share/common-licenses/${text} ${licences}/${text}.txt COPYONLY)
    endif()
    list(APPEND text_files ${text}.txt)
  endforeach()
  list(APPEND text_files ${component}-copyright.txt)
  # The C library's corresponding source: the files of it a release
  # carries, and where Debian keeps it.
  if(component STREQUAL "glibc")
    list(GET component_glibc_sources 0 source)
    string(REPLACE " " ";" source "${source}")
    list(GET source 0 BMPMERGE_GLIBC_SOURCE_PACKAGE)
    list(GET source 1 BMPMERGE_GLIBC_SOURCE_VERSION)
    string(REPLACE "+" "%2B" BMPMERGE_GLIBC_SNAPSHOT_VERSION "${BMPMERGE_GLIBC_SOURCE_VERSION}")
    string(REGEX REPLACE ":.*" "" dsc_version "${BMPMERGE_GLIBC_SOURCE_VERSION}")
    set(BMPMERGE_GLIBC_DSC ${BMPMERGE_GLIBC_SOURCE_PACKAGE}_${dsc_version}.dsc)
    # A release carries the library's source: its Debian source package,
    # fetched once into the cache and checked (tools/debian_source.py).
    set(glibc_source_files "")
    if(BMPMERGE_SOURCE_CACHE)
      find_package(Python3 COMPONENTS Interpreter REQUIRED)
      execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/debian_source.py
        fetch ${BMPMERGE_GLIBC_SOURCE_PACKAGE} ${BMPMERGE_GLIBC_SOURCE_VERSION}
        --cache ${BMPMERGE_SOURCE_CACHE}
        OUTPUT_VARIABLE glibc_source_files ERROR_VARIABLE error RESULT_VARIABLE status)
      file(REMOVE ${CMAKE_BINARY_DIR}/glibc-source-missing.txt)
      if(NOT status EQUAL 0)
        # tools/release tells this failure from any other by this file.
        file(WRITE ${CMAKE_BINARY_DIR}/glibc-source-missing.txt "${error}")
        message(FATAL_ERROR "the source of ${BMPMERGE_GLIBC_SOURCE_PACKAGE} "
          "${BMPMERGE_GLIBC_SOURCE_VERSION}, which the program links and a release "
          "carries, cannot be fetched:\n${error}")
      endif()
      string(STRIP "${glibc_source_files}" glibc_source_files)
      string(REPLACE "\n" ";" glibc_source_files "${glibc_source_files}")
      list(JOIN glibc_source_files "\n    " listed)
      set(BMPMERGE_GLIBC_SOURCE_WHERE
        "This release carries that source: its release folder, the folder this\n"
        "archive is downloaded from, holds the source package as Debian's archive\n"
        "publishes it, and its SHA256SUMS their sums:\n"
        "\n"
        "    ${listed}\n"
        "\n"
        "\"dpkg-source -x ${BMPMERGE_GLIBC_DSC}\" unpacks it.")
    else()
      set(BMPMERGE_GLIBC_SOURCE_WHERE
        "This build does not carry that source itself: a release of bmpmerge\n"
        "does, its release folder holding ${BMPMERGE_GLIBC_DSC}\n"
        "and the files it lists.")
    endif()
    string(CONCAT BMPMERGE_GLIBC_SOURCE_WHERE ${BMPMERGE_GLIBC_SOURCE_WHERE})
    list(TRANSFORM glibc_source_files PREPEND ${BMPMERGE_SOURCE_CACHE}/files/)
    set(BMPMERGE_GLIBC_SOURCE_FILES ${glibc_source_files})
    configure_file(${CMAKE_SOURCE_DIR}/packaging/glibc-source.txt.in
      ${licences}/glibc-source.txt @ONLY)
    list(APPEND text_files glibc-source.txt)
  endif()
  list(JOIN text_files ", " text_files)
  string(APPEND readme_entries
    "- ${component_${component}_title}\n"
    "  licence: ${component_${component}_licence}\n"
    "  texts: ${text_files}\n"
    "  from: ${sources}\n")
  if(component_${component}_packaged)
    list(JOIN component_${component}_packaged ", " packaged)
    string(APPEND readme_entries "  packaged in: ${packaged}\n")
  endif()
  set(BMPMERGE_${upper}_SOURCE "${sources}")
endforeach()
list(REMOVE_DUPLICATES built_using)
list(SORT built_using)
list(JOIN built_using ", " BMPMERGE_BUILT_USING)

# The same records for the release's other tools (tools/sbom.py, and the
# source packages tools/release places in the release folder), in
# ${CMAKE_BINARY_DIR}/components.json: each library linked, with its
# component, licence (SPDX), Debian source packages and the packages that
# hold its files; and the files of the C library's source a release carries.
set(records "{\"libraries\": [], \"source_files\": []}")
string(JSON records SET "${records}" publisher "\"${CPACK_PACKAGE_CONTACT}\"")
string(JSON records SET "${records}" homepage "\"${BMPMERGE_HOMEPAGE}\"")
if(BMPMERGE_PUBLISHER_GIVEN)
  string(JSON records SET "${records}" publisher_given true)
else()
  string(JSON records SET "${records}" publisher_given false)
endif()
set(index 0)
foreach(component IN LISTS BMPMERGE_COMPONENTS)
  set(libraries "")
  foreach(entry IN LISTS component_${component}_entries)
    if(entry MATCHES "^([^:]+):")
      list(APPEND libraries ${CMAKE_MATCH_1})
    else()
      list(APPEND libraries ${component})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES libraries)
  foreach(library IN LISTS libraries)
    set(record "{}")
    string(JSON record SET "${record}" name "\"${library}\"")
    string(JSON record SET "${record}" component "\"${component}\"")
    string(JSON record SET "${record}" licence "\"${component_${component}_spdx}\"")
    string(REGEX MATCHALL "LicenseRef-[A-Za-z0-9.-]+" refs "${component_${component}_spdx}")
    set(texts "{}")
    foreach(ref IN LISTS refs)
      string(REGEX REPLACE "^LicenseRef-" "" id "${ref}")
      string(JSON texts SET "${texts}" "${ref}" "\"${licence_ref_${id}}\"")
    endforeach()
    string(JSON record SET "${record}" licence_texts "${texts}")
    set(sources "[]")
    set(position 0)
    foreach(source IN LISTS component_${component}_sources)
      string(REPLACE " " ";" source "${source}")
      list(GET source 0 name)
      list(GET source 1 version)
      string(JSON sources SET "${sources}" ${position}
        "{\"package\": \"${name}\", \"version\": \"${version}\"}")
      math(EXPR position "${position} + 1")
    endforeach()
    string(JSON record SET "${record}" sources "${sources}")
    set(packages "[]")
    set(position 0)
    foreach(package IN LISTS component_${component}_packages)
      string(JSON packages SET "${packages}" ${position} "\"${package}\"")
      math(EXPR position "${position} + 1")
    endforeach()
    string(JSON record SET "${record}" packages "${packages}")
    string(JSON records SET "${records}" libraries ${index} "${record}")
    math(EXPR index "${index} + 1")
  endforeach()
endforeach()
set(position 0)
foreach(file IN LISTS BMPMERGE_GLIBC_SOURCE_FILES)
  string(JSON records SET "${records}" source_files ${position} "\"${file}\"")
  math(EXPR position "${position} + 1")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/components.json "${records}\n")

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
  "these libraries, each under its own licence; \"from\" names the Debian\n"
  "source packages their code was built from, with their versions, as they\n"
  "were on the machine that built it (\"packaged in\" the Debian packages\n"
  "that carried that build to it); the texts named are in this folder:\n"
  "\n"
  "${readme_entries}")

# The Debian package (Linux): the program's stanza and the libraries'
# licence paragraphs of its copyright file.
if(NOT WIN32)
  set(BMPMERGE_PACKAGE_LICENSE
    "Expat and LGPL-2.1+ and GPL-3+ with GCC-exception-3.1 exception")
  string(CONCAT BMPMERGE_LIBRARIES_COMMENT
    " /usr/bin/bmpmerge is linked\n"
    " statically: it also holds the parts it uses of the GNU C Library and of\n"
    " GCC's run-time libraries, under their own licences, as its stanza below\n"
    " says; the package's Built-Using field names their source packages.")
  # Where the C library's source is, without its title, in the
  # program's stanza.
  file(READ ${licences}/glibc-source.txt offer)
  string(REGEX REPLACE "^[^\n]*\n\n" "" offer "${offer}")
  bmpmerge_field_body(BMPMERGE_GLIBC_OFFER "${offer}")
  file(READ ${CMAKE_SOURCE_DIR}/packaging/copyright-libraries.in stanzas)
  string(CONFIGURE "${stanzas}" BMPMERGE_LIBRARY_STANZAS @ONLY)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/packaging/copyright-libraries.in
  ${CMAKE_SOURCE_DIR}/packaging/glibc-source.txt.in)
