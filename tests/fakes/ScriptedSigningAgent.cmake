# ScriptedSigningAgent: a plain socket server speaking the signing protocol with
# scripted answers, for the token module's tests.
add_library(korvalith_fake_scriptedagent STATIC
  "${CMAKE_CURRENT_LIST_DIR}/ScriptedSigningAgent.h" "${CMAKE_CURRENT_LIST_DIR}/ScriptedSigningAgent.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/FakeWaitClock.h")
target_include_directories(korvalith_fake_scriptedagent PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(korvalith_fake_scriptedagent PUBLIC korvalith_shared korvalith_tokenextension)
