# korvalith_bound_probe: one REST, token, SOAP or feed call against the hostile
# server, in a process of its own, with the peak memory it took.
add_executable(korvalith_bound_probe "${CMAKE_CURRENT_LIST_DIR}/bound-probe/BoundProbeMain.cpp")
target_link_libraries(korvalith_bound_probe PRIVATE korvalith_core korvalith_service korvalith_legacy)
# korvalith_lookup_probe: transfers given up while their name lookup hangs
# (korvalith_hanging_lookup, preloaded, makes lookups of *.hang hang).
add_library(korvalith_hanging_lookup MODULE "${CMAKE_CURRENT_LIST_DIR}/bound-probe/HangingLookup.c")
target_link_libraries(korvalith_hanging_lookup PRIVATE ${CMAKE_DL_LIBS})
add_executable(korvalith_lookup_probe "${CMAKE_CURRENT_LIST_DIR}/bound-probe/LookupProbeMain.cpp")
target_link_libraries(korvalith_lookup_probe PRIVATE korvalith_platform)
