# Adds to the staging tree of each component what Debian wants in every binary package: the
# copyright file and a changelog (compressed as gzip -9n does, so the package is reproducible)
# under usr/share/doc/<package>/, and the manual pages compressed. Run by CPack before it packs
# (CPACK_PRE_BUILD_SCRIPTS); the CPACK_ZAVAGT_* variables come from packaging.cmake. Each package
# also gets lintian's override of the one tag that does not apply outside Debian's archive.

function(gzip_n file)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed (${rc})")
  endif()
endfunction()

foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} up)
  set(package ${CPACK_DEBIAN_${up}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  if(NOT IS_DIRECTORY ${root})
    message(FATAL_ERROR "no staging tree for ${component} at ${root}")
  endif()
  set(doc ${root}/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  file(COPY_FILE ${CPACK_ZAVAGT_DEB_SOURCE_DIR}/copyright ${doc}/copyright)
  file(WRITE ${doc}/changelog.Debian "${package} (${CPACK_ZAVAGT_DEB_VERSION}) unstable; urgency=medium

  * Built from libzavagt ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${CPACK_ZAVAGT_DEB_DATE}
")
  gzip_n(${doc}/changelog.Debian)
  file(READ ${CPACK_ZAVAGT_DEB_SOURCE_DIR}/lintian-overrides.in overrides)
  string(REPLACE "@PACKAGE@" ${package} overrides "${overrides}")
  file(WRITE ${root}/share/lintian/overrides/${package} "${overrides}")
  file(GLOB_RECURSE pages ${root}/share/man/*.[1-9])
  foreach(page ${pages})
    gzip_n(${page})
  endforeach()
endforeach()
