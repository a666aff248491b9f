# korvalith_bound_probe: one REST, token, SOAP or feed call against the hostile
# server, in a process of its own, with the peak memory it took.
add_executable(korvalith_bound_probe "${CMAKE_CURRENT_LIST_DIR}/bound-probe/BoundProbeMain.cpp")
target_link_libraries(korvalith_bound_probe PRIVATE korvalith_core korvalith_service korvalith_legacy)
