# korvalith_pkcs11_exit_host: a host that uses the module from its exit
# handlers, as NSS does at shutdown (plain C++, no Qt, so a sanitized build
# instruments it like the module).
add_executable(korvalith_pkcs11_exit_host "${CMAKE_CURRENT_LIST_DIR}/pkcs11-exit-host/ExitHostMain.cpp")
target_include_directories(korvalith_pkcs11_exit_host PRIVATE "${PROJECT_SOURCE_DIR}" ${P11KIT_INCLUDE_DIRS})
target_link_libraries(korvalith_pkcs11_exit_host PRIVATE ${CMAKE_DL_LIBS})
