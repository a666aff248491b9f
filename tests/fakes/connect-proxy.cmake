# korvalith_connect_proxy: an HTTP proxy (CONNECT and absolute-form requests)
# in a process of its own, for the clients' rows behind a desktop's proxy.
add_executable(korvalith_connect_proxy "${CMAKE_CURRENT_LIST_DIR}/connect-proxy/ConnectProxyMain.cpp")
target_include_directories(korvalith_connect_proxy PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(korvalith_connect_proxy PRIVATE Threads::Threads)
