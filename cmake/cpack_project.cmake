# Read by cpack for each generator: the Debian package takes the unix layout
# under /usr, the archives the folder layout.
if(NOT CPACK_INSTALL_CMAKE_PROJECTS)
  # cpack's source package would take every file of the source folder; the
  # source archive holds the tracked files alone.
  message(FATAL_ERROR "The source archive is made by the target source_archive "
                      "(`cmake --build <build folder> --target source_archive`) "
                      "or by tools/release, not by package_source")
endif()
# Every time the archives record is the release's (see packaging.cmake).
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_BMPMERGE_SOURCE_DATE_EPOCH})
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 bmpmerge_build_dir)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${bmpmerge_build_dir};bmpmerge;unix;/;${bmpmerge_build_dir};bmpmerge;deb;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS "${bmpmerge_build_dir};bmpmerge;archive;/")
endif()
