# korvalith_feed_check_probe: one update-feed check in a process that counts
# OpenSSL's allocations, to show what the check leaves on the pool's thread.
add_executable(korvalith_feed_check_probe "${CMAKE_CURRENT_LIST_DIR}/feed-check-probe/FeedCheckProbeMain.cpp")
target_link_libraries(korvalith_feed_check_probe PRIVATE korvalith_core korvalith_fake_feedsigner
                      korvalith_fake_signing_service OpenSSL::Crypto)
