# Starts or ends the Wine server of the Windows tests' prefix.
#
#   cmake -D ACTION=start|stop -D WINE=... -D WINESERVER=... -D WINEPREFIX=... -P wine.cmake
#
# It is also included by CTest itself while it reads the tests, so that the
# unit tests can be listed under Wine before any test runs.
#
# The first program Wine starts in a prefix (creating the prefix if it is not
# there yet) launches background services that inherit the standard streams of
# that program. Started from a test, they would hold the test's output pipe
# open, and CTest would wait for them long after the test ended; started anew
# for every test, they cost each test seconds. So the server is started here
# once, to stay until `stop` ends it, and its services with nothing inherited.

foreach(variable ACTION WINE WINESERVER WINEPREFIX)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "wine.cmake: ${variable} is not set")
  endif()
endforeach()

set(ENV{WINEPREFIX} "${WINEPREFIX}")
set(ENV{WINEDEBUG} "-all")

if(ACTION STREQUAL "start")
  # The server runs in the prefix's folder; Wine fills an empty one.
  file(MAKE_DIRECTORY "${WINEPREFIX}")
  # Exit status 2 says that a server of this prefix is running already.
  execute_process(COMMAND "${WINESERVER}" -p
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
    RESULT_VARIABLE server_result)
  if(NOT server_result EQUAL 0 AND NOT server_result EQUAL 2)
    message(FATAL_ERROR "wineserver -p failed (${server_result}) for ${WINEPREFIX}")
  endif()
  # The program here is Wine's own, so a second start after a failed one
  # hides nothing of ours: on a loaded machine Wine now and then fails to
  # start a program at all (see tests/wine_run.py).
  foreach(attempt 1 2)
    execute_process(COMMAND "${WINE}" cmd /c exit
      INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
      RESULT_VARIABLE wine_result)
    if(wine_result EQUAL 0)
      break()
    endif()
  endforeach()
  if(NOT wine_result EQUAL 0)
    message(FATAL_ERROR "Wine could not run a program in ${WINEPREFIX} (${wine_result})")
  endif()
elseif(ACTION STREQUAL "stop")
  # A server that is gone already is what stopping asks for.
  execute_process(COMMAND "${WINESERVER}" -k
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  execute_process(COMMAND "${WINESERVER}" -w
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null TIMEOUT 30)
else()
  message(FATAL_ERROR "wine.cmake: ACTION is start or stop, not '${ACTION}'")
endif()
