# Takes the maintainer scripts that CPack writes into every library package (postinst and postrm
# calling ldconfig) out of the packages it made, which the ldconfig trigger makes redundant, and
# packs each again with dpkg-deb, files owned by root. Run by CPack after it packs
# (CPACK_POST_BUILD_SCRIPTS); CPACK_PACKAGE_FILES names the packages.

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}): ${err}")
  endif()
endfunction()

foreach(deb ${CPACK_PACKAGE_FILES})
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  run("dpkg-deb -R ${deb}" dpkg-deb -R ${deb} ${tree})
  if(EXISTS ${tree}/DEBIAN/triggers)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    run("dpkg-deb -b ${deb}" dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb})
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
