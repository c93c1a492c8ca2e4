# The layer check (cmake/layers.cmake) on small trees: each row plants one include and says
# whether the check must refuse it, and which fault it stands for.
#   cmake -DSCRIPT=<cmake/layers.cmake> -DWORK=<scratch directory> -P layers_test.cmake
cmake_minimum_required(VERSION 3.25)

# Each row: the including file | the include | refused (1) or accepted (0) | the fault it shows.
set(rows
  "platform/zav/util.cpp|acfg.h|1|the toolkit reads the configuration model it sits below"
  "platform/zav/util.cpp|../../internal/model.h|1|a relative path around the include directories"
  "include/zav.h|cds.h|1|a platform header that drags the library into every user of the toolkit"
  "internal/walk.cpp|tools/zavagt/cli.h|1|the library calls into the tool through the root"
  "agt_cfg/uutil.cpp|../tools/zavagt/cli.h|1|the same by a relative path"
  "acfg.cpp|platform/vtb/lasterror.h|1|another library's private header"
  "platform/zav/util.cpp|../vtb/lasterror.h|1|libzav reaching into libvtb's private header"
  "platform/vtb/trc.cpp|lasterror.h|0|a library's own private header"
  "platform/zav/util.cpp|arryi.h|0|the container sits below the platform"
  "platform/zav/util.cpp|base/sys.h|0|the platform's shared headers"
  "internal/walk.cpp|base/sys.h|0|the library on the platform below it"
  "acfg.cpp|zav.h|0|the library on the toolkit"
  "tools/zavagt/main.cpp|internal/names.h|0|the tool on the library's rules"
  "tests/acfg_test.cpp|tools/zavagt/cli.h|0|tests stand above every layer")

# The files every tree holds, so that each include resolves.
set(present acfg.h acfg.cpp arryi.h cds.h include/zav.h internal/model.h internal/names.h
  internal/walk.cpp agt_cfg/uutil.cpp platform/base/sys.h platform/vtb/lasterror.h
  platform/vtb/trc.cpp platform/zav/util.cpp tools/zavagt/cli.h tools/zavagt/main.cpp
  tests/acfg_test.cpp)

set(failures "")
set(n 0)
foreach(row ${rows})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 file)
  list(GET fields 1 include)
  list(GET fields 2 refused)
  list(GET fields 3 fault)
  math(EXPR n "${n} + 1")
  set(tree ${WORK}/tree${n})
  file(REMOVE_RECURSE ${tree})
  foreach(p ${present})
    file(WRITE ${tree}/${p} "// placeholder\n")
  endforeach()
  file(WRITE ${tree}/${file} "#include \"${include}\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${SCRIPT}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(refused AND status EQUAL 0)
    string(APPEND failures "  not refused: ${file} including ${include} (${fault})\n")
  elseif(refused AND NOT err MATCHES "${file}")
    string(APPEND failures "  refused without naming ${file} (${fault}):\n${err}\n")
  elseif(NOT refused AND NOT status EQUAL 0)
    string(APPEND failures "  refused: ${file} including ${include} (${fault}):\n${err}\n")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "the layer check got these wrong:\n${failures}")
endif()
