# Installs the build tree into a fresh prefix, checks what was installed, then builds the small
# outside program of packaging/ against it twice: through find_package(zavagt) and through
# pkg-config, and runs both, and the deployment program there through find_package; last it builds the example programs of examples/ against it and runs
# them on a copy of the sample install home.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=.../tests/packaging -DEXAMPLES_DIR=.../examples
#         -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DSANITIZE=... -DVERSION=...
#         -P packaging_test.cmake

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run_checked("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The libraries, with their sonames.
file(GLOB_RECURSE pc_files ${prefix}/*/zavagt.pc)
list(LENGTH pc_files n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one installed zavagt.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
foreach(lib zavagt zav vtb)
  set(so ${lib_dir}/lib${lib}.so.${major})
  if(NOT EXISTS ${so} OR NOT EXISTS ${lib_dir}/lib${lib}.so OR
     NOT EXISTS ${lib_dir}/lib${lib}.so.${VERSION})
    message(FATAL_ERROR "lib${lib}: the library, its soname link or its development link is missing")
  endif()
  run_checked("readelf" readelf -d ${so})
  if(NOT run_output MATCHES "Library soname: \\[lib${lib}\\.so\\.${major}\\]")
    message(FATAL_ERROR "lib${lib}.so.${major} has no soname lib${lib}.so.${major}:\n${run_output}")
  endif()
endforeach()

# The public headers, and not the internal ones.
foreach(h acfg.h arryi.h cds.h cfgp.h cfgv.h meta.h metab.h metap.h zavagt_export.h zav.h vtb.h
          agt_cfg/cfgwr.h agt_cfg/uutil.h)
  if(NOT EXISTS ${prefix}/include/zavagt/${h})
    message(FATAL_ERROR "header ${h} is not installed")
  endif()
endforeach()
foreach(h internal/trace.h internal/names.h internal/ownership.h internal/model.h internal/sys.h
          internal/save.h base/sys.h base/ownership.h trace.h names.h sys.h save.h)
  if(EXISTS ${prefix}/include/zavagt/${h})
    message(FATAL_ERROR "the internal header ${h} is installed")
  endif()
endforeach()

# Each installed header stands alone on the installed include directory, so none of them needs an
# internal header.
file(GLOB_RECURSE headers ${prefix}/include/zavagt/*.h)
foreach(h ${headers})
  run_checked("compiling ${h} alone" ${CXX} -std=c++17 -fsyntax-only -x c++
    -I${prefix}/include/zavagt ${h})
endforeach()

# The tool runs from the prefix without help from the environment, and has its manual page.
run_checked("the installed zavagt" ${prefix}/bin/zavagt --version)
if(NOT run_output STREQUAL "zavagt ${VERSION}\n")
  message(FATAL_ERROR "zavagt --version printed: ${run_output}")
endif()
if(NOT EXISTS ${prefix}/share/man/man1/zavagt.1)
  message(FATAL_ERROR "the manual page zavagt.1 is not installed")
endif()
# Its bash completion, where the bash-completion package looks for it, registering its function.
set(completion ${prefix}/share/bash-completion/completions/zavagt)
if(NOT EXISTS ${completion})
  message(FATAL_ERROR "the bash completion is not installed as ${completion}")
endif()
file(READ ${completion} completion_text)
if(NOT completion_text MATCHES "\ncomplete -F _zavagt zavagt\n")
  message(FATAL_ERROR "the installed bash completion registers no function for zavagt")
endif()

set(expected "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=zhost }  ]\n]\nHOSTNAME=zhost flags=128\n")
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()

# Through CMake's find_package.
run_checked("configuring the outside program" ${CMAKE_COMMAND} -S ${SOURCE_DIR}
  -B ${WORK_DIR}/cmake-build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags})
run_checked("building the outside program" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run_checked("the program built through find_package" ${WORK_DIR}/cmake-build/consumer)
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "the program built through find_package printed:\n${run_output}")
endif()

file(MAKE_DIRECTORY ${WORK_DIR}/deployer)
run_checked("the deployment program built through find_package" ${WORK_DIR}/cmake-build/deployer
  ${WORK_DIR}/deployer)
if(run_output MATCHES "WRONG")
  message(FATAL_ERROR "the deployment program printed:\n${run_output}")
endif()

# Through pkg-config.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run_checked("pkg-config --modversion" ${PKG_CONFIG} --modversion zavagt)
if(NOT run_output STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "pkg-config gives the version ${run_output}")
endif()
run_checked("pkg-config --cflags --libs" ${PKG_CONFIG} --cflags --libs zavagt)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run_checked("compiling with the flags of pkg-config" ${CXX} -std=c++17 ${flags}
  ${SOURCE_DIR}/consumer.cpp ${pc_flags} -o ${WORK_DIR}/consumer-pc)
set(ENV{LD_LIBRARY_PATH} ${lib_dir})
run_checked("the program built through pkg-config" ${WORK_DIR}/consumer-pc)
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "the program built through pkg-config printed:\n${run_output}")
endif()

# The examples, as a caller copies them: built against the installed package alone.
run_checked("configuring the examples" ${CMAKE_COMMAND} -S ${EXAMPLES_DIR}
  -B ${WORK_DIR}/examples-build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags})
run_checked("building the examples" ${CMAKE_COMMAND} --build ${WORK_DIR}/examples-build)
set(bin ${WORK_DIR}/examples-build)
set(home ${WORK_DIR}/home)
file(COPY ${EXAMPLES_DIR}/home/ DESTINATION ${home})
run_checked("the installed build_config" ${bin}/build_config)
run_checked("the installed list_meta" ${bin}/list_meta ${home} ux)
if(NOT run_output MATCHES "^agent ux\nsection basic\n.*section logfile \\(repeatable\\) key LOGNAME\n")
  message(FATAL_ERROR "list_meta printed:\n${run_output}")
endif()
run_checked("the installed change_config" ${bin}/change_config ${home} ux basic HOSTNAME zhost)
string(REGEX REPLACE "^saved (.*)\n$" "\\1" saved "${run_output}")
run_checked("the installed read_stream" ${bin}/read_stream ${saved})
if(NOT run_output STREQUAL "instance \"\"\n  section basic\n    HOSTNAME = zhost\n")
  message(FATAL_ERROR "read_stream printed:\n${run_output}")
endif()
message(STATUS "installed package checked and used through find_package and pkg-config, "
  "and the examples built against it")
