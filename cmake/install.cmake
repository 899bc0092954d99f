# Install rules of the library: libjalt with its SONAME and version links,
# the public headers, the CMake package (jalt::jalt) and the pkg-config file.
# The Java binding and the tools add their own rules in java/ and tools/.
# Three components, one Debian package each (cmake/package.cmake):
#   runtime  libjalt.so.MAJOR*, libjaltjava.so, jaltjava.jar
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

# The licence: Debian's machine-readable copyright file in each package's
# documentation directory.
foreach(pair runtime:libjalt dev:libjalt-dev tools:jalt-tools)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  if(component STREQUAL "tools" AND NOT JALT_TOOLS)
    continue()
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
