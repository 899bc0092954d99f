# The installed library as an application uses it, and the Debian packages.
# Both install the whole build tree and compile, so they run alone: their
# load would starve the throughput tests on a small machine.
add_test(NAME install_consumer_builds_and_runs_the_readme_examples
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/consumer_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
    ${CMAKE_COMMAND} ${CMAKE_INSTALL_LIBDIR})
set_tests_properties(install_consumer_builds_and_runs_the_readme_examples PROPERTIES
  TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)

add_test(NAME install_debian_packages_hold_what_they_should
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/deb_test.sh ${PROJECT_BINARY_DIR} ${CMAKE_CPACK_COMMAND}
    ${CMAKE_INSTALL_LIBDIR} ${PROJECT_VERSION} ${JALT_TOOLS})
set_tests_properties(install_debian_packages_hold_what_they_should PROPERTIES
  TIMEOUT 300 RUN_SERIAL TRUE)

# The ABI of libjalt against the baseline committed in packaging/abi, read
# from the debug information of builds that have it.
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  add_test(NAME abi_libjalt_keeps_its_baseline
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/abi_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:jalt>)
  set_tests_properties(abi_libjalt_keeps_its_baseline PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
