cmake_minimum_required(VERSION 3.20)
# Fails when a file includes a header of a layer above its own. The layers,
# lowest first; each may include itself and those before it. The token module
# stands on the shared protocol alone.
#
# A header is found as the compiler finds it: a quoted name first beside the
# including file ("../core/X.h" too), then below the project root, which is
# the only project folder on the include path; a name in angle brackets below
# the project root. So <agent/core/X.h> and "../core/X.h" count like
# "agent/core/X.h". A computed include (#include NAME) cannot be followed and
# is refused.
set(layers shared platform agent/foundation agent/service agent/windows agent/core agent/legacy)
set(allowed_tokenextension shared tokenextension)

set(allowed "")
foreach(layer IN LISTS layers)
  list(APPEND allowed ${layer})
  string(REPLACE "/" "_" key "${layer}")
  set(allowed_${key} ${allowed})
endforeach()

# The layer of a path relative to the project root; empty for any other.
function(layer_of path result)
  set(found "")
  foreach(candidate IN LISTS layers ITEMS tokenextension)
    string(FIND "${path}" "${candidate}/" at)
    if(at EQUAL 0)
      set(found "${candidate}")
    endif()
  endforeach()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

# Where the compiler takes `header` from, relative to the project root
# (normalised); a path outside the root (a system header) starts with "../".
function(resolve source form header result)
  cmake_path(GET source PARENT_PATH folder)
  set(candidates "")
  if(form STREQUAL "\"")
    list(APPEND candidates "${SOURCE_DIR}/${folder}/${header}")
  endif()
  list(APPEND candidates "${SOURCE_DIR}/${header}")
  list(GET candidates -1 chosen)
  foreach(candidate IN LISTS candidates)
    if(EXISTS "${candidate}")
      set(chosen "${candidate}")
      break()
    endif()
  endforeach()
  cmake_path(RELATIVE_PATH chosen BASE_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE relative)
  cmake_path(NORMAL_PATH relative)
  set(${result} "${relative}" PARENT_SCOPE)
endfunction()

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
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"]")
        string(APPEND violations "\n  ${source}: a computed include: ${line}")
        continue()
      endif()
      set(form "${CMAKE_MATCH_1}")
      set(header "${CMAKE_MATCH_2}")
      resolve("${source}" "${form}" "${header}" path)
      layer_of("${path}" target)
      if(target AND NOT target IN_LIST allowed_${key})
        string(APPEND violations "\n  ${source}: ${header} (${path})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that point up a layer:${violations}")
endif()
