cmake_minimum_required(VERSION 3.20)
# The layer check on small trees: each case adds one file to a tree whose
# layers are otherwise clean, and the check must refuse it, or let it pass.
# Run with -DCHECK=<CheckLayers.cmake> -DSCRATCH=<an empty folder to use>.

set(base_files
  shared/S.h platform/paths/P.h agent/foundation/F.h agent/service/V.h agent/windows/W.h agent/core/C.h
  agent/legacy/L.h tokenextension/T.h)

# name | file added | its text | REFUSED or PASSES
set(cases
  "QuotedFromTheRoot|agent/windows/Up.cpp|#include \"agent/core/C.h\"|REFUSED"
  "AngleBrackets|agent/windows/Up.cpp|#include <agent/core/C.h>|REFUSED"
  "AngleBracketsWithoutSpaces|agent/windows/Up.cpp|#include<agent/core/C.h>|REFUSED"
  "SpacedOut|agent/windows/Up.h|  #  include   <agent/core/C.h>  // why|REFUSED"
  "RelativeUp|agent/windows/Up.cpp|#include \"../core/C.h\"|REFUSED"
  "RelativeAcrossTheTree|platform/paths/Up.cpp|#include \"../../agent/foundation/F.h\"|REFUSED"
  "RelativeThroughItsOwnFolder|agent/foundation/Up.cpp|#include \"./../core/C.h\"|REFUSED"
  "TheTokenModuleOnThePlatform|tokenextension/Up.cpp|#include \"../platform/paths/P.h\"|REFUSED"
  "TheTokenModuleOnTheAgent|tokenextension/Up.cpp|#include <agent/foundation/F.h>|REFUSED"
  "Computed|agent/foundation/Up.cpp|#include KORVALITH_HEADER|REFUSED"
  "RelativeDown|agent/core/Down.cpp|#include \"../windows/W.h\"|PASSES"
  "BesideItself|agent/core/Down.cpp|#include \"C.h\"|PASSES"
  "SystemAndGenerated|agent/core/Down.cpp|#include <QDir>\n#include <vector>\n#include \"Down.moc\"|PASSES"
  "TheTokenModuleOnShared|tokenextension/Down.cpp|#include <shared/S.h>\n#include \"../shared/S.h\"\n#include \"T.h\"|PASSES"
  "AnIncludeInAComment|agent/foundation/Down.cpp|// #include \"agent/core/C.h\"|PASSES")

set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 added)
  list(GET fields 2 text)
  list(GET fields 3 expected)
  string(REPLACE "\\n" "\n" text "${text}")

  set(tree "${SCRATCH}/${name}")
  file(REMOVE_RECURSE "${tree}")
  foreach(base IN LISTS base_files)
    file(WRITE "${tree}/${base}" "#pragma once\n")
  endforeach()
  file(WRITE "${tree}/${added}" "${text}\n")

  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -P "${CHECK}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "REFUSED")
    if(status EQUAL 0 OR NOT output MATCHES "${added}")
      string(APPEND failures "\n  ${name}: not refused (${output})")
    endif()
  elseif(NOT status EQUAL 0)
    string(APPEND failures "\n  ${name}: refused: ${output}")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
if(failures)
  message(FATAL_ERROR "The layer check is wrong about:${failures}")
endif()
