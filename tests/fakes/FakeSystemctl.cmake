# The in-memory "systemctl --user" (a command runner) and a stand-in program of
# the same name for tests that run the real executable.
add_library(korvalith_fake_systemctl STATIC
  ${CMAKE_CURRENT_LIST_DIR}/FakeSystemctl.h ${CMAKE_CURRENT_LIST_DIR}/FakeSystemctl.cpp)
target_include_directories(korvalith_fake_systemctl PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(korvalith_fake_systemctl PUBLIC korvalith_platform QCoro6::Core)

set(KORVALITH_FAKE_BIN "${CMAKE_CURRENT_BINARY_DIR}/bin" CACHE INTERNAL "stand-in programs for tests")
configure_file(${CMAKE_CURRENT_LIST_DIR}/systemctl.sh "${KORVALITH_FAKE_BIN}/systemctl" COPYONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
