# Until the relay's own CMake wiring lands: the relay/core pieces as a library of their own.
add_library(relay_core_pending STATIC
  ${CMAKE_SOURCE_DIR}/relay/core/address_match.cpp
  ${CMAKE_SOURCE_DIR}/relay/core/relay_request.cpp
  ${CMAKE_SOURCE_DIR}/relay/core/relay_http.cpp
  ${CMAKE_SOURCE_DIR}/relay/core/recipient_routing.cpp)
target_link_libraries(relay_core_pending PUBLIC http queue logs wap)
