# Install rules of the library: libjalt with its SONAME and version links,
# the public headers, the CMake package (jalt::jalt) and the pkg-config file.
# The Java binding and the tools add their own rules in java/ and tools/.
# Install components, one Debian package each (cmake/package.cmake):
#   runtime  libjalt.so.MAJOR*
#   jni      libjaltjava.so (LIBDIR/jni)
#   java     jaltjava-VERSION.jar and its link jaltjava.jar
#   dev      headers, libjalt.so, CMake package, jalt.pc
#   tools    the tools, their man pages, the Wireshark dissector
include(CMakePackageConfigHelpers)

install(TARGETS jalt jalt_cxx EXPORT jaltTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/jalt.h ${PROJECT_SOURCE_DIR}/include/jalt.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# find_package(jalt 2): any 2.x satisfies a request for 2.
set(JALT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/jalt)
install(EXPORT jaltTargets NAMESPACE jalt:: DESTINATION ${JALT_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/jaltConfig.cmake.in
  ${PROJECT_BINARY_DIR}/jaltConfig.cmake INSTALL_DESTINATION ${JALT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/jaltConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/jaltConfig.cmake ${PROJECT_BINARY_DIR}/jaltConfigVersion.cmake
  DESTINATION ${JALT_CMAKE_DIR} COMPONENT dev)

# jalt.pc names the prefix it is installed under, which is known only when
# installing (cmake --install --prefix P, or /usr for a package): it is
# written then, from the same directory variables as everything else, into
# a file of that prefix alone (installs may run side by side).
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(JALT_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(JALT_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(JALT_PC_DEST "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(JALT_PC_DEST "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(JALT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(JALT_PC_LIBDIR [[${JALT_PC_LIBDIR}]])
  set(JALT_PC_INCLUDEDIR [[${JALT_PC_INCLUDEDIR}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(PROJECT_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  string(MD5 jalt_pc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(jalt_pc \"${PROJECT_BINARY_DIR}/pkgconfig/\${jalt_pc_dir}/jalt.pc\")
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/jalt.pc.in]] \"\${jalt_pc}\" @ONLY)
  file(INSTALL DESTINATION \"${JALT_PC_DEST}\" TYPE FILE FILES \"\${jalt_pc}\")
" COMPONENT dev)

# Each package's documentation directory: Debian's machine-readable
# copyright file and the changelog, compressed as Debian wants it (gzip -9n:
# no name or time stamp, so the same every build).
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/changelog RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed")
endif()
# The -dbg components (packages NAME-dbgsym) hold the debug symbols of the binaries of theirs,
# for the packages only (cmake --install leaves them out).
set(JALT_PACKAGE_COMPONENTS "")
foreach(pair runtime:libjalt2 dev:libjalt-dev tools:jalt-tools jni:libjalt-jni java:libjalt-java)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  if((component STREQUAL "tools" AND NOT JALT_TOOLS) OR
     (component MATCHES "^(jni|java)$" AND NOT TARGET jaltjava))
    continue()
  endif()
  list(APPEND JALT_PACKAGE_COMPONENTS ${component})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  if(JALT_TOP_LEVEL AND component MATCHES "^(runtime|jni|tools)$")
    list(APPEND JALT_PACKAGE_COMPONENTS ${component}-dbg)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}-dbgsym COMPONENT ${component}-dbg
      EXCLUDE_FROM_ALL)
  endif()
endforeach()

# jalt_install_debug_symbols(TARGET COMPONENT): the debug symbols of TARGET
# (objcopy --only-keep-debug) as lib/debug/.build-id/NN/REST.debug, where
# debuggers look them up by the build id that the stripped binary keeps.
function(jalt_install_debug_symbols target component)
  set(file "$<TARGET_FILE:${target}>")
  install(CODE "
    execute_process(COMMAND readelf -n \"${file}\" OUTPUT_VARIABLE notes)
    if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
      message(FATAL_ERROR \"${target}: no build id\")
    endif()
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections
      \"${file}\" \"\${dir}/\${CMAKE_MATCH_2}.debug\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"objcopy failed on ${file}\")
    endif()
    file(CHMOD \"\${dir}/\${CMAKE_MATCH_2}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  " COMPONENT ${component}-dbg EXCLUDE_FROM_ALL)
endfunction()
if(JALT_TOP_LEVEL)
  jalt_install_debug_symbols(jalt runtime)
  if(TARGET jaltjava)
    jalt_install_debug_symbols(jaltjava jni)
  endif()
  if(JALT_TOOLS)
    get_property(tool_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tools PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${tool_targets})
      get_target_property(type ${t} TYPE)
      if(t MATCHES "^jalt-" AND type STREQUAL "EXECUTABLE")
        jalt_install_debug_symbols(${t} tools)
      endif()
    endforeach()
  endif()
endif()

# jalt(3), the library's manual page, with the development files.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/jalt.3.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${PROJECT_SOURCE_DIR}/docs/man/jalt.3
    ${PROJECT_BINARY_DIR}/man/jalt.3.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/jalt.3 VERBATIM)
add_custom_target(jalt_man3 ALL DEPENDS ${PROJECT_BINARY_DIR}/man/jalt.3.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/jalt.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
