tolvo_add_test_binary(tolvo_settings_tests
  SOURCES
    control/EQSettingsTest.cpp
    control/LoginItemTest.cpp
  LIBRARIES tolvo_settings)
