# What is released, and how CPack makes it (`cpack` in a build folder;
# tools/release makes every package of every platform into build/dist).
#
# Two layouts of the same files, as two install components:
# - archive: one folder of the archive's own name holding the program, the
#   users' README and the LICENSE; the Windows zip and the Linux
#   tar.gz files (bmpmerge-<version>-win64.zip and -win32.zip,
#   bmpmerge-<version>-linux-<processor>.tar.gz).
# - unix (Linux only): /usr/bin/bmpmerge, the manual page bmpmerge(1) and
#   /usr/share/doc/bmpmerge/ with the users' README, the copyright file and
#   the changelog: what `cmake --install` installs, and with the component
#   deb (the lintian override) the Debian package.
# cmake/cpack_project.cmake gives each generator its component.

# The time of the release: the date of the newest entry of the changelog,
# in seconds since 1970 (SOURCE_DATE_EPOCH). Every time a package records,
# of an archive entry, a gzip header or the .exe's header, is this one and
# never the clock, whatever the environment says, so that the same sources
# give the same bytes in any folder at any time.
file(STRINGS packaging/changelog trailers REGEX "^ -- .*>  ")
list(GET trailers 0 release_date)
string(REGEX REPLACE "^ -- .*>  " "" release_date "${release_date}")
execute_process(COMMAND date -u -d "${release_date}" +%s
  OUTPUT_VARIABLE BMPMERGE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE date_result)
if(NOT date_result EQUAL 0 OR NOT BMPMERGE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "packaging/changelog: no date in '${release_date}'")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)
# Read by cmake/cpack_project.cmake, which hands it to cpack's archives.
set(CPACK_BMPMERGE_SOURCE_DATE_EPOCH ${BMPMERGE_SOURCE_DATE_EPOCH})
if(WIN32)
  # The PE linker stamps the .exe's header (and so its checksum) with
  # SOURCE_DATE_EPOCH, else with the clock.
  set_property(TARGET bmpmerge PROPERTY CXX_LINKER_LAUNCHER
    ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${BMPMERGE_SOURCE_DATE_EPOCH})
endif()

# The licences of what is linked into the released program: the folder
# licenses/ of every archive, the stanzas of the Debian copyright file and
# its Built-Using (cmake/licences.cmake). The linker's map of the program
# says what was linked, which the release checks hold these to.
# Where they cannot be read, the build packs none of them. The offer of the
# C library's source names the project's contact.
# Who publishes the release, and where: packaging/publisher, the
# placeholder where it gives no maintainer.
set(CPACK_PACKAGE_CONTACT "The bmpmerge developers <bmpmerge@users.noreply.invalid>")
set(BMPMERGE_HOMEPAGE "")
set(BMPMERGE_PUBLISHER_GIVEN OFF)
file(STRINGS packaging/publisher publisher REGEX "^(Maintainer|Homepage):")
foreach(field IN LISTS publisher)
  if(field MATCHES "^Maintainer:[ \t]*([^<>]*[^ <>][ \t]*<[^<> ]+@[^<> ]+>)[ \t]*$")
    set(CPACK_PACKAGE_CONTACT "${CMAKE_MATCH_1}")
    set(BMPMERGE_PUBLISHER_GIVEN ON)
  elseif(field MATCHES "^Homepage:[ \t]*(https?://[^ \t]+)[ \t]*$")
    set(BMPMERGE_HOMEPAGE "${CMAKE_MATCH_1}")
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CMAKE_MATCH_1}")
  elseif(NOT field MATCHES "^[A-Za-z]+:[ \t]*$")
    message(FATAL_ERROR "packaging/publisher: '${field}' is not 'Maintainer: NAME <ADDRESS>' or 'Homepage: URL'")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/publisher)
include(cmake/licences.cmake)
if(BMPMERGE_LICENCES)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/licenses/ DESTINATION licenses
          COMPONENT archive EXCLUDE_FROM_ALL)
endif()
if(WIN32 OR BMPMERGE_STATIC)
  target_link_options(bmpmerge PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/bmpmerge.map)
endif()

# The manual page, with the project's version in its title line.
set(BMPMERGE_MANUAL ${CMAKE_BINARY_DIR}/docs/bmpmerge.1)
configure_file(docs/bmpmerge.1 ${BMPMERGE_MANUAL} @ONLY)

install(TARGETS bmpmerge RUNTIME DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES LICENSE ${BMPMERGE_MANUAL} DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES packaging/changelog DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
if(WIN32)
  # Windows has no man: the page rendered as HTML beside it, by mandoc,
  # whose output depends on the page alone.
  find_program(BMPMERGE_MANDOC mandoc REQUIRED)
  set(BMPMERGE_MANUAL_HTML ${CMAKE_BINARY_DIR}/docs/bmpmerge.1.html)
  add_custom_command(OUTPUT ${BMPMERGE_MANUAL_HTML}
    COMMAND ${BMPMERGE_MANDOC} -T html ${BMPMERGE_MANUAL} > ${BMPMERGE_MANUAL_HTML}
    DEPENDS ${BMPMERGE_MANUAL}
    COMMENT "Rendering the manual page as HTML")
  add_custom_target(manual_html ALL DEPENDS ${BMPMERGE_MANUAL_HTML})
  install(FILES ${BMPMERGE_MANUAL_HTML} DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
endif()

if(NOT WIN32)
  set(BMPMERGE_DOC_DIR share/doc/${PROJECT_NAME})

  # The copyright file in Debian's machine-readable format; its licence text
  # is that of LICENSE, from the line where the permission starts, each line
  # indented by one blank and an empty line written as " .".
  file(READ LICENSE license)
  string(FIND "${license}" "Permission is hereby granted" permission_at)
  if(permission_at LESS 0)
    message(FATAL_ERROR "LICENSE holds no permission text")
  endif()
  string(SUBSTRING "${license}" ${permission_at} -1 license)
  string(REGEX REPLACE "\n$" "" license "${license}")
  string(REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " BMPMERGE_LICENSE_BODY " ${license}")
  configure_file(packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)

  # The manual page and the changelog, compressed as Debian wants them:
  # gzip at its best, without the file's name and time.
  set(BMPMERGE_GZIPPED "")
  foreach(source ${BMPMERGE_MANUAL} ${CMAKE_SOURCE_DIR}/packaging/changelog)
    cmake_path(GET source FILENAME name)
    set(gzipped ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
    add_custom_command(OUTPUT ${gzipped}
      COMMAND gzip -9 -n -c ${source} > ${gzipped}
      DEPENDS ${source}
      COMMENT "Compressing ${source}")
    list(APPEND BMPMERGE_GZIPPED ${gzipped})
  endforeach()
  add_custom_target(gzipped_docs ALL DEPENDS ${BMPMERGE_GZIPPED})

  install(TARGETS bmpmerge RUNTIME DESTINATION bin COMPONENT unix)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/bmpmerge.1.gz
          DESTINATION share/man/man1 COMPONENT unix)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/README DESTINATION ${BMPMERGE_DOC_DIR}
          COMPONENT unix)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright
                ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${BMPMERGE_DOC_DIR} COMPONENT unix)
  # The program is static on purpose: it is to start on any Linux of its
  # processor, whatever C library that system has.
  # The Debian package's own: a component of its own, which `cmake
  # --install` leaves out.
  if(BMPMERGE_STATIC)
    install(FILES packaging/lintian-overrides
            DESTINATION share/lintian/overrides RENAME ${PROJECT_NAME}
            COMPONENT deb EXCLUDE_FROM_ALL)
  endif()
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
# The version that names the commit (cmake/version.cmake): the packages'
# names and the Debian packages' version.
set(CPACK_PACKAGE_VERSION ${BMPMERGE_VERSION})
set(CPACK_PACKAGE_VENDOR "The bmpmerge developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stacks five image frames, keeping the larger byte")
set(CPACK_PACKAGE_DESCRIPTION
  "bmpmerge reads 1.bmp to 5.bmp, five files of 389206 bytes in the current\n"
  "folder, and writes min.bmp, which holds at every byte position the larger\n"
  "of the five bytes. Nothing in the files is parsed: for frames of the same\n"
  "size and format it makes the lighten stack of star trails, light painting\n"
  "and noise peaks. It takes no arguments and reads no settings.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_project.cmake)
# cpack's archives list their entries in the order the file system gives
# and record the user who packs them, and its .deb adds up the sizes the
# file system gives its folders: each package is written anew once made.
# That takes Python 3, which the program itself does not need: without
# it the program builds, and only packing is refused.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "bmpmerge: no Python 3, so the packages and the source archive cannot be made")
endif()
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/cpack_post_build.cmake)
if(Python3_Interpreter_FOUND)
  set(CPACK_BMPMERGE_PYTHON ${Python3_EXECUTABLE})
endif()
set(CPACK_BMPMERGE_PACK ${CMAKE_SOURCE_DIR}/tools/pack.py)
# package_source only says where the source archive comes from (below).
set(CPACK_SOURCE_GENERATOR TGZ)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # win64 for the x86-64 program, win32 for the i686 one.
  math(EXPR BMPMERGE_WINDOWS_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
  set(BMPMERGE_ARCHIVE_NAME ${PROJECT_NAME}-${BMPMERGE_VERSION}-win${BMPMERGE_WINDOWS_BITS})
else()
  set(CPACK_GENERATOR TGZ DEB)
  string(TOLOWER ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR} BMPMERGE_PLATFORM)
  set(BMPMERGE_ARCHIVE_NAME ${PROJECT_NAME}-${BMPMERGE_VERSION}-${BMPMERGE_PLATFORM})

  # Debian's names of the processors.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(BMPMERGE_DEB_ARCHITECTURE amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(BMPMERGE_DEB_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7")
    set(BMPMERGE_DEB_ARCHITECTURE armhf)
  else()
    set(BMPMERGE_DEB_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BMPMERGE_DEB_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The exact source packages of the libraries linked into the program.
  # CPack has no variable for this field; it writes each field's value as
  # it is, so the field follows the priority on a line of its own.
  if(BMPMERGE_BUILT_USING)
    string(APPEND CPACK_DEBIAN_PACKAGE_PRIORITY "\nBuilt-Using: ${BMPMERGE_BUILT_USING}")
  endif()
  # A static program depends on no other package.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(BMPMERGE_DEB_FILE
    ${PROJECT_NAME}_${BMPMERGE_VERSION}_${BMPMERGE_DEB_ARCHITECTURE}.deb)
endif()
set(CPACK_PACKAGE_FILE_NAME ${BMPMERGE_ARCHIVE_NAME})
include(CPack)

# The short README for the users of each package (packaging/README.in):
# how to run the program as that package has it, and where its manual
# page, changelog and licences are. The zip's is README.txt, with the line
# ends of Windows.
if(WIN32)
  set(BMPMERGE_README_COMMAND "C:\\path\\to\\${BMPMERGE_ARCHIVE_NAME}\\bmpmerge.exe")
  set(BMPMERGE_README_HOW [=[That is the program bmpmerge.exe of this folder, run by its path in a
console window (Command Prompt or PowerShell) in the folder of the
frames: C:\path\to stands for where the zip was unpacked. Its header
asks for Windows XP or later (XP x64 for the 64-bit program), as it
calls no function a later Windows brought; it is tested under Wine.

]=])
  set(BMPMERGE_README_DOCUMENTS [=[The manual page, bmpmerge.1.html in this folder (a web browser shows
it), describes the console lines, the files and every error report. The
changes of each version are in changelog. The program is under the MIT
licence, in LICENSE; being static, it also holds parts of the libraries
it was linked with, whose licences are in the folder licenses (its
README.txt names each).]=])
  # configure_file gives the template's lines Windows' ends, not those of
  # the values it fills in.
  foreach(text BMPMERGE_README_HOW BMPMERGE_README_DOCUMENTS)
    string(REPLACE "\n" "\r\n" ${text} "${${text}}")
  endforeach()
  set(readme ${CMAKE_BINARY_DIR}/packaging/archive/README.txt)
  configure_file(packaging/README.in ${readme} @ONLY NEWLINE_STYLE CRLF)
else()
  set(BMPMERGE_README_COMMAND "/path/to/${BMPMERGE_ARCHIVE_NAME}/bmpmerge")
  set(BMPMERGE_README_HOW [=[That is the program bmpmerge of this folder, run by its path from the
folder of the frames: /path/to stands for where the archive was
unpacked. It needs nothing of the system but its Linux kernel.

]=])
  set(BMPMERGE_README_DOCUMENTS [=[The manual page, bmpmerge.1 in this folder ("man ./bmpmerge.1"),
describes the console lines, the files and every error report. The
changes of each version are in changelog. The program is under the MIT
licence, in LICENSE; being static, it also holds parts of the libraries
it was linked with, whose licences are in the folder licenses (its
README.txt names each).]=])
  set(readme ${CMAKE_BINARY_DIR}/packaging/archive/README)
  configure_file(packaging/README.in ${readme} @ONLY)

  # The Debian package's, in /usr/share/doc/bmpmerge.
  set(BMPMERGE_README_COMMAND "bmpmerge")
  set(BMPMERGE_README_HOW "")
  set(BMPMERGE_README_DOCUMENTS [=[The manual page, "man bmpmerge", describes the console lines, the files and
every error report. The changes of each version are in changelog.gz, and
the licences of the program and of the libraries linked into it in
copyright, both beside this file.]=])
  configure_file(packaging/README.in ${CMAKE_BINARY_DIR}/packaging/README @ONLY)
endif()
install(FILES ${readme} DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)

if(WIN32)
  # The version resource that Windows shows in the program's properties:
  # the version, the names and the copyright line of LICENSE.
  file(STRINGS LICENSE BMPMERGE_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
  configure_file(packaging/bmpmerge.rc.in ${CMAKE_BINARY_DIR}/packaging/bmpmerge.rc @ONLY)
  target_sources(bmpmerge PRIVATE ${CMAKE_BINARY_DIR}/packaging/bmpmerge.rc)
endif()

# The source archive, bmpmerge-<version>.tar.gz: the tracked files, with the
# release's time, and the files that name its commit and version and record
# the bytes of every other (tools/source_archive.py).
if(NOT CMAKE_CROSSCOMPILING AND Python3_Interpreter_FOUND)
  set(BMPMERGE_SOURCE_ARCHIVE ${PROJECT_NAME}-${BMPMERGE_VERSION}.tar.gz)
  add_custom_target(source_archive
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/source_archive.py
            ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/${BMPMERGE_SOURCE_ARCHIVE}
            --prefix ${PROJECT_NAME}-${BMPMERGE_VERSION} --version ${BMPMERGE_VERSION}
            --mtime ${BMPMERGE_SOURCE_DATE_EPOCH}
    COMMENT "The source archive ${BMPMERGE_SOURCE_ARCHIVE}"
    VERBATIM)
endif()
