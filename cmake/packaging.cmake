# Debian packages of the install components, made by CPack in the build tree (cpack -G DEB;
# scripts/package configures a build for it and runs lintian on the result):
#   libvtb<N>, libzav<N>, libzavagt<N>  the runtime libraries, each named after its soname
#   libzavagt-dev                       headers, CMake package, pkg-config file, the .so links
#   zavagt                              the tool, its manual page and bash completion
# The version is the project's; what the packages need from the system comes from
# dpkg-shlibdeps, what they need of each other is pinned to this very version. The files Debian
# wants in every package (copyright, changelog, a compressed manual page) are added to the
# staging tree by debian-files.cmake, so a plain cmake --install stays as it is.

set(CPACK_PACKAGE_NAME zavagt)
set(CPACK_PACKAGE_VENDOR "libzavagt developers")
set(CPACK_PACKAGE_CONTACT "libzavagt developers <zavagt-maintainers@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libvtb libzav libzavagt dev tool)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE zavagt)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the sibling libraries in the build tree and, as they belong to no installed
# package, leaves them to the pinned dependencies below. The shlibs files let other packages'
# builds find them once installed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(ZAVAGT_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(ZAVAGT_LIB_DESC_libvtb "base services of libzavagt: trace facility, directory listing")
set(ZAVAGT_LIB_DESC_libzav "toolkit of libzavagt: strings, maps, XML DOM, utilities")
set(ZAVAGT_LIB_DESC_libzavagt "monitoring agent configuration library")
set(ZAVAGT_DEB_LIBRARIES "")
foreach(lib libvtb libzav libzavagt)
  string(TOUPPER ${lib} up)
  set(CPACK_DEBIAN_${up}_PACKAGE_NAME ${lib}${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_${up}_PACKAGE_SECTION libs)
  # Registered with the dynamic linker through the ldconfig trigger (the scripts that CPack adds
  # to call ldconfig itself are taken out again by debian-repack.cmake).
  set(CPACK_DEBIAN_${up}_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
  set(CPACK_COMPONENT_${up}_DESCRIPTION "${ZAVAGT_LIB_DESC_${lib}}
One of the three shared libraries of libzavagt, which models a monitoring
agent's configuration (instances, sections, entries), its text form, the
agent metadata of deployment descriptors, and the operations around an
installed agent on a UNIX host.")
  list(APPEND ZAVAGT_DEB_LIBRARIES
    "${lib}${PROJECT_VERSION_MAJOR} (= ${ZAVAGT_DEB_VERSION})")
endforeach()
list(JOIN ZAVAGT_DEB_LIBRARIES ", " ZAVAGT_DEB_LIBRARIES)
# What each library links of its siblings (the targets' link libraries).
set(CPACK_DEBIAN_LIBZAVAGT_PACKAGE_DEPENDS
  "libzav${PROJECT_VERSION_MAJOR} (= ${ZAVAGT_DEB_VERSION}), libvtb${PROJECT_VERSION_MAJOR} (= ${ZAVAGT_DEB_VERSION})")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzavagt-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ZAVAGT_DEB_LIBRARIES}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "monitoring agent configuration library (development files)
The headers of libzavagt and of the two libraries it stands on, the links
to link against them, a CMake package (find_package(zavagt)) and a
pkg-config file (zavagt.pc).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME zavagt)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${ZAVAGT_DEB_LIBRARIES}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "read and change the configuration of monitoring agents
The zavagt command shows, checks and changes the configuration of the
monitoring agents of one install home: their configuration files, basic
settings applied through each agent's configuration tool, directories,
executables and run-as users. Every command can answer in JSON, for
deployment scripts and configuration management.")

# Run by CPack on the staging tree of each component before it is packed.
set(ZAVAGT_DEB_DATE "")
string(TIMESTAMP ZAVAGT_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_ZAVAGT_DEB_DATE "${ZAVAGT_DEB_DATE}")
set(CPACK_ZAVAGT_DEB_VERSION ${ZAVAGT_DEB_VERSION})
set(CPACK_ZAVAGT_DEB_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/debian-files.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/debian-repack.cmake)

include(CPack)
