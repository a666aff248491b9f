# The fake remote signing service: a library for in-process tests and a
# program (fake-signing-service) that prints its base URL and serves.
set(fake_signing_dir "${CMAKE_CURRENT_LIST_DIR}/signing-service")
add_library(korvalith_fake_signing_service STATIC
  "${fake_signing_dir}/FakeHttpServer.h" "${fake_signing_dir}/FakeHttpServer.cpp"
  "${fake_signing_dir}/FakeSigningKeys.h" "${fake_signing_dir}/FakeSigningKeys.cpp"
  "${fake_signing_dir}/FakeSigningService.h" "${fake_signing_dir}/FakeSigningService.cpp")
target_include_directories(korvalith_fake_signing_service PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(korvalith_fake_signing_service
  PUBLIC korvalith_platform korvalith_test_certificates Qt6::Network OpenSSL::Crypto)

add_executable(fake-signing-service "${fake_signing_dir}/fake-signing-service-main.cpp")
target_link_libraries(fake-signing-service PRIVATE korvalith_fake_signing_service)
