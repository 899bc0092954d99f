# Debian packages: cpack -G DEB (from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr) makes one package per install component:
#   libjalt      runtime: libjalt.so.MAJOR*, the Java binding
#   libjalt-dev  headers, libjalt.so, the CMake package, jalt.pc
#   jalt-tools   the tools, their man pages, the Wireshark dissector
# Library dependencies are computed by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME jalt)
set(CPACK_PACKAGE_VENDOR "the jalt developers")
set(CPACK_PACKAGE_CONTACT "the jalt developers <jalt@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE "Apache-2.0")  # SPDX identifier
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(JALT_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in each component's staging directory; the tools find
# libjalt in the runtime component's one beside it.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime${CMAKE_INSTALL_LIBDIR}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime/usr/${CMAKE_INSTALL_LIBDIR}")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries of the runtime package, for the shlibs of packages that
# link against it (here jalt-tools).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libjalt)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "${PROJECT_DESCRIPTION}: shared library\n libjalt delivers messages one-to-many over IP multicast behind a\n sockets-style C interface; libjaltjava and jaltjava.jar are its Java binding.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libjalt-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libjalt (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "${PROJECT_DESCRIPTION}: development files\n The C header jalt.h, the C++ header jalt.hpp, the CMake package\n (find_package(jalt), target jalt::jalt) and the pkg-config file.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME jalt-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libjalt (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "${PROJECT_DESCRIPTION}: command-line tools\n jalt-send, jalt-recv, jalt-relay (a lossy relay for tests) and jalt-demo,\n with their manual pages and a Wireshark dissector of the packet header.")

include(CPack)
