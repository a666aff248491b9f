# korvalith_signing_agent: the real SigningXPCService answering with a test key,
# for the tests that drive the token module from other programs.
add_executable(korvalith_signing_agent "${CMAKE_CURRENT_LIST_DIR}/signing-agent/SigningAgentMain.cpp")
target_link_libraries(korvalith_signing_agent PRIVATE korvalith_core korvalith_fake_signingkey)
