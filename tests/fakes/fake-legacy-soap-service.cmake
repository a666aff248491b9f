# The fake legacy SOAP service: plain HTTP or HTTPS behind a TLS front end
# whose test CA a client must trust.
set(fake_legacy_dir "${CMAKE_CURRENT_LIST_DIR}/legacy-soap")
add_library(korvalith_fake_legacy_soap_service STATIC
  "${fake_legacy_dir}/TlsFrontend.h" "${fake_legacy_dir}/TlsFrontend.cpp"
  "${fake_legacy_dir}/FakeLegacySoapService.h" "${fake_legacy_dir}/FakeLegacySoapService.cpp")
target_include_directories(korvalith_fake_legacy_soap_service PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(korvalith_fake_legacy_soap_service
  PUBLIC korvalith_fake_signing_service korvalith_test_certificates Qt6::Network OpenSSL::Crypto)
