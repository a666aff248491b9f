# korvalith_hostile_http_server: answers that never end, break their framing or
# reach the answer limit, from a process of its own, as fast as the socket
# takes them (HTTP or HTTPS); and kept connections for the transport's benchmark.
find_package(ZLIB REQUIRED)
add_executable(korvalith_hostile_http_server "${CMAKE_CURRENT_LIST_DIR}/hostile-http/HostileHttpServerMain.cpp")
target_link_libraries(korvalith_hostile_http_server PRIVATE korvalith_test_certificates OpenSSL::SSL ZLIB::ZLIB
                      Threads::Threads)
