# Makes the sample frames in FOLDER, runs PROGRAM and BASELINE there and fails
# unless both exit with 0 and write the same min.bmp (PYTHON runs
# DIFFERENCES, tests/differences.py, to show where they part).
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
execute_process(COMMAND ${FRAMES} ${FOLDER} RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_frames: ${status}")
endif()
foreach(which PROGRAM BASELINE)
  execute_process(COMMAND ${${which}} WORKING_DIRECTORY ${FOLDER}
    RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${${which}}: exit status ${status}")
  endif()
  file(RENAME ${FOLDER}/min.bmp ${FOLDER}/${which}.bmp)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${FOLDER}/PROGRAM.bmp
                        ${FOLDER}/BASELINE.bmp RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  execute_process(COMMAND ${PYTHON} ${DIFFERENCES} "the lower bound's min.bmp"
                          ${FOLDER}/PROGRAM.bmp ${FOLDER}/BASELINE.bmp
                  OUTPUT_VARIABLE difference)
  message(FATAL_ERROR "the lower bound's min.bmp differs from the program's:\n${difference}")
endif()
file(REMOVE_RECURSE ${FOLDER})
