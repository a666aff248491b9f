# korvalith_folder_library(<target> [QT] [DEPS <targets>...])
# One static library from every source file below the calling folder. A folder
# without sources yet becomes an interface library so the layout stays linkable.
function(korvalith_folder_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h"
       "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.(cpp|c)$")
  if(compiled)
    add_library(${target} STATIC ${sources})
    # Sources of one folder compile as a few combined units: far less header parsing.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${KORVALITH_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 12)
    if(KORVALITH_UNITY_BUILD)
      # In a combined unit every file's private types look like a header's,
      # which GCC then warns about for no reason.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# korvalith_test(<target> [LIBS <targets>...] [SERIAL])
# One GoogleTest executable from every source file in the calling tests folder.
# SERIAL keeps its cases from running beside other tests (they use a fixed port).
function(korvalith_test target)
  cmake_parse_arguments(ARG "SERIAL" "" "LIBS;SOURCES;PROPERTIES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock korvalith_test_support)
  # Test tables name only the fields a case sets; the rest keep their defaults.
  target_compile_options(${target} PRIVATE -Wno-missing-field-initializers)
  target_precompile_headers(${target} REUSE_FROM korvalith_test_support)
  set(props ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props} TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()
