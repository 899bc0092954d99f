# Debian packages: cpack -G DEB (from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr) makes one package per install component,
# named the way Debian names them:
#   libjalt2      runtime: libjalt.so.2 and its version
#   libjalt-dev   headers, libjalt.so, the CMake package, jalt.pc, jalt(3)
#   jalt-tools    the tools, their man pages, the Wireshark dissector
#   libjalt-jni   the JNI module libjaltjava.so in LIBDIR/jni
#   libjalt-java  the classes, /usr/share/java/jaltjava-VERSION.jar
# and a -dbgsym package (.ddeb) with the split debug symbols of each package
# that holds binaries, which are stripped. Library dependencies are computed
# by dpkg-shlibdeps, those between the packages are exact. ldconfig runs
# through dpkg's trigger. scripts/test.sh checks every package with lintian
# (overrides in packaging/lintian/).
set(CPACK_PACKAGE_NAME jalt)
set(CPACK_PACKAGE_VENDOR "the jalt developers")
set(CPACK_PACKAGE_CONTACT "${JALT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${JALT_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE "Apache-2.0")  # SPDX identifier
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${JALT_PACKAGE_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped; their debug symbols go to the -dbgsym packages (cmake/install.cmake).
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps runs in each component's staging directory; the tools and
# the JNI module find libjalt in the runtime component's one beside it.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime${CMAKE_INSTALL_LIBDIR}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime/usr/${CMAKE_INSTALL_LIBDIR}")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(jalt_exact "libjalt2 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libjalt2)
# The shlibs file of libjalt2, for the packages that link against it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# ldconfig through dpkg's trigger. CPack writes postinst and postrm scripts
# that call ldconfig by hand unless the control files name scripts of their
# own: the two names given here exist nowhere, so CPack writes none and
# adds none (it takes only the control files that exist).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/triggers
  ${PROJECT_BINARY_DIR}/packaging/none/postinst ${PROJECT_BINARY_DIR}/packaging/none/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "libjalt delivers messages one-to-many over IP multicast behind a\nsockets-style C interface, as plain sequenced packets or as blocks of an\nerasure code that rebuild lost packets at the receiver.\n\nThis package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libjalt-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${jalt_exact}")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "The development files of libjalt: the C header jalt.h, the C++ header\njalt.hpp, the CMake package (find_package(jalt), target jalt::jalt), the\npkg-config file and the manual page jalt(3).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME jalt-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${jalt_exact}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "The command-line tools of jalt: jalt-send, jalt-recv, jalt-push,\njalt-pull, jalt-relay (a lossy relay for tests) and the demos, with their\nmanual pages and a Wireshark dissector of the packet header.")

set(CPACK_DEBIAN_JNI_PACKAGE_NAME libjalt-jni)
set(CPACK_DEBIAN_JNI_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JNI_PACKAGE_DEPENDS "${jalt_exact}")
set(CPACK_COMPONENT_JNI_DESCRIPTION
  "libjaltjava, the native half of the Java binding of libjalt, loaded by\nthe classes of libjalt-java.")

set(CPACK_DEBIAN_JAVA_PACKAGE_NAME libjalt-java)
set(CPACK_DEBIAN_JAVA_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JAVA_PACKAGE_ARCHITECTURE all)
# Architecture-independent, so the native half of any one architecture at
# exactly this version.
set(CPACK_DEBIAN_JAVA_PACKAGE_DEPENDS "libjalt-jni (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_JAVA_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_JAVA_DEBUGINFO_PACKAGE OFF)
set(CPACK_COMPONENT_JAVA_DESCRIPTION
  "The classes of the Java binding of libjalt: the module org.jalt in\njaltjava.jar and the class JALTSocket in jaltsocket.jar.")

# The debug symbols of each package with binaries, found by build id.
foreach(component RUNTIME JNI TOOLS)
  string(TOLOWER ${component} c)
  if(NOT c IN_LIST JALT_PACKAGE_COMPONENTS)
    continue()
  endif()
  set(pkg ${CPACK_DEBIAN_${component}_PACKAGE_NAME})
  set(CPACK_DEBIAN_${component}-DBG_PACKAGE_NAME ${pkg}-dbgsym)
  set(CPACK_DEBIAN_${component}-DBG_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_${component}-DBG_PACKAGE_DEPENDS "${pkg} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_${component}-DBG_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_COMPONENT_${component}-DBG_DESCRIPTION "The debug symbols of ${pkg}, found by build id in /usr/lib/debug.")
endforeach()

include(CPack)
