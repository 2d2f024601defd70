# Until the relay's own CMake wiring lands: the relay/core tests.
file(GLOB RELAY_CORE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/relay/core/*.cpp)
if(RELAY_CORE_TEST_SOURCES)
  zorvat_test(relay_core_tests ${RELAY_CORE_TEST_SOURCES})
  target_link_libraries(relay_core_tests PRIVATE relay_core_pending)
  if(TARGET Fenlis)
    add_dependencies(relay_core_tests Fenlis Sarvoq)
  endif()
endif()
