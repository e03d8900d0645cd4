# The persisted settings and launch at login.
add_library(tolvo_settings STATIC
  src/control/ConfigDirectory.cpp
  src/control/EQSettings.cpp
  src/control/LoginItem.cpp
  src/control/SettingsStore.cpp
)
target_include_directories(tolvo_settings PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tolvo_settings PUBLIC tolvo_dsp tolvo_diagnostics Qt6::Core)
