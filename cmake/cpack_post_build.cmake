# Run by cpack once a generator has made its packages: writes each anew,
# reproducibly (tools/pack.py: sorted entries owned by root, of the
# release's time and fixed modes; the .deb's Installed-Size from its files).
if(NOT CPACK_BMPMERGE_PYTHON)
  message(FATAL_ERROR "the packages are written anew by tools/pack.py, which needs Python 3: none was found at configure")
endif()
execute_process(
  COMMAND ${CPACK_BMPMERGE_PYTHON} ${CPACK_BMPMERGE_PACK} ${CPACK_PACKAGE_FILES}
          --mtime ${CPACK_BMPMERGE_SOURCE_DATE_EPOCH}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tools/pack.py failed (status ${result}) on ${CPACK_PACKAGE_FILES}")
endif()
