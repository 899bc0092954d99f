# Loopback set-up inside a private network namespace: a static library shared
# by the tests, the benchmarks and jalt-demo. Included from the top level
# right after the relay so that tests/ and bench/ can link it with the tools
# turned off; libjalt itself has nothing to do with namespaces.
add_library(jalt_netns STATIC ${CMAKE_CURRENT_LIST_DIR}/netns.cpp)
target_include_directories(jalt_netns PUBLIC ${CMAKE_CURRENT_LIST_DIR})
