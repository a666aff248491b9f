# TestSigningKey: an RSA key and certificate for the signing tests (OpenSSL).
add_library(korvalith_fake_signingkey STATIC
  "${CMAKE_CURRENT_LIST_DIR}/TestSigningKey.h" "${CMAKE_CURRENT_LIST_DIR}/TestSigningKey.cpp")
target_include_directories(korvalith_fake_signingkey PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(korvalith_fake_signingkey PUBLIC korvalith_shared Qt6::Core OpenSSL::Crypto)
