# The self-update's Qt-free tests, built without the app too (the Windows cross build runs them).
add_executable(update_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_launch_test.cpp
)
target_link_libraries(update_unit_tests PRIVATE rolvane_update_core GTest::gtest_main)
target_compile_options(update_unit_tests PRIVATE ${ROLVANE_WARNINGS})
gtest_discover_tests(update_unit_tests DISCOVERY_TIMEOUT 60)
