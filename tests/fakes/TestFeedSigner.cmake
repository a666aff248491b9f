# TestFeedSigner: the update feed's test key and feeds written as scripts/sign-feed writes them.
add_library(korvalith_fake_feedsigner STATIC
  "${CMAKE_CURRENT_LIST_DIR}/TestFeedSigner.h" "${CMAKE_CURRENT_LIST_DIR}/TestFeedSigner.cpp")
target_include_directories(korvalith_fake_feedsigner PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(korvalith_fake_feedsigner PUBLIC Qt6::Core OpenSSL::Crypto)
target_compile_definitions(korvalith_fake_feedsigner
  PUBLIC KORVALITH_SIGN_FEED_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/sign-feed")
