# The lossy relay: a static library shared by the command-line tools and the
# library's end-to-end tests. Included from the top level right after lib/,
# so that tests/ can link it.
add_library(jalt_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/relay.cpp)
target_include_directories(jalt_relay PUBLIC ${CMAKE_CURRENT_LIST_DIR})
find_package(Threads REQUIRED)
target_link_libraries(jalt_relay PUBLIC Threads::Threads)
