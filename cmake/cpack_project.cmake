# Read by cpack for each generator: the Debian package takes the unix layout
# under /usr, the archives the folder layout.
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 bmpmerge_build_dir)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${bmpmerge_build_dir};bmpmerge;unix;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS "${bmpmerge_build_dir};bmpmerge;archive;/")
endif()
