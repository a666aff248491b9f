add_library(korvalith_fake_notification_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/FakeNotificationServer.h ${CMAKE_CURRENT_LIST_DIR}/FakeNotificationServer.cpp)
target_include_directories(korvalith_fake_notification_server PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(korvalith_fake_notification_server PUBLIC Qt6::Core Qt6::DBus)
