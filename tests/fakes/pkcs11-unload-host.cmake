# korvalith_pkcs11_unload_host: a host that loads, uses and unloads the module
# without C_Finalize, many times (plain C++, no Qt, so a sanitized build
# instruments it like the module and checks it for leaks at exit).
add_executable(korvalith_pkcs11_unload_host "${CMAKE_CURRENT_LIST_DIR}/pkcs11-unload-host/UnloadHostMain.cpp")
target_include_directories(korvalith_pkcs11_unload_host PRIVATE "${PROJECT_SOURCE_DIR}" ${P11KIT_INCLUDE_DIRS})
target_link_libraries(korvalith_pkcs11_unload_host PRIVATE ${CMAKE_DL_LIBS})
