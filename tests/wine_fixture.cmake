# bmpmerge_wine_fixture(WINE WINESERVER PREFIX): the tests wine_start and
# wine_stop of the fixture `wine`, which start the Wine server of PREFIX
# before the first test that requires the fixture and end it after the last
# one (wine.cmake says why it is started once, with nothing inherited).
function(bmpmerge_wine_fixture wine wineserver prefix)
  set(arguments -D WINE=${wine} -D WINESERVER=${wineserver} -D WINEPREFIX=${prefix}
    -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/wine.cmake)
  add_test(NAME wine_start COMMAND ${CMAKE_COMMAND} -D ACTION=start ${arguments})
  add_test(NAME wine_stop COMMAND ${CMAKE_COMMAND} -D ACTION=stop ${arguments})
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
endfunction()
