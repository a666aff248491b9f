cmake_minimum_required(VERSION 3.20)
# Fails when a file includes a header of a layer above its own. The layers,
# lowest first; each may include itself and those before it. The token module
# stands on the shared protocol alone.
set(layers shared platform agent/foundation agent/service agent/windows agent/core agent/legacy)
set(allowed_tokenextension shared tokenextension)

set(allowed "")
foreach(layer IN LISTS layers)
  list(APPEND allowed ${layer})
  string(REPLACE "/" "_" key "${layer}")
  set(allowed_${key} ${allowed})
endforeach()

set(violations "")
foreach(layer IN LISTS layers ITEMS tokenextension)
  string(REPLACE "/" "_" key "${layer}")
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp"
       "${SOURCE_DIR}/${layer}/*.c")
  # A layer moved or renamed would otherwise go unchecked.
  if(NOT sources)
    message(FATAL_ERROR "No sources in the layer ${layer}")
  endif()
  foreach(source IN LISTS sources)
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      # Which layer the header belongs to; others (system, generated) are not checked.
      set(target "")
      foreach(candidate IN LISTS layers ITEMS tokenextension)
        string(FIND "${header}" "${candidate}/" at)
        if(at EQUAL 0)
          set(target "${candidate}")
        endif()
      endforeach()
      if(target AND NOT target IN_LIST allowed_${key})
        string(APPEND violations "\n  ${source}: ${header}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that point up a layer:${violations}")
endif()
