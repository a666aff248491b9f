# fake-fingerprint-reader: the fingerprint daemon's D-Bus interface on the
# system bus it is given, with one enrolled finger that every verification
# matches (a person who touches the reader), for tests of the real agent.
add_executable(fake-fingerprint-reader "${CMAKE_CURRENT_LIST_DIR}/fingerprint-reader/FakeFingerprintReaderMain.cpp")
target_link_libraries(fake-fingerprint-reader PRIVATE Qt6::Core Qt6::DBus)
set_target_properties(fake-fingerprint-reader PROPERTIES AUTOMOC ON)
