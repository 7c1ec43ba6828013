# The command line's commands (the executable's main() is added by the top CMakeLists).
# Command files live here, never in the areas they drive, so no area depends on the CLI.
ostra_area(cli SOURCES cli/app.cpp cli/cli_examples.cpp cli/cli_language.cpp cli/doctor_command.cpp
  cli/help_format.cpp cli/io_commands.cpp cli/io_pages.cpp cli/korean_text.cpp cli/models_commands.cpp
  cli/product_commands.cpp cli/serve_command.cpp cli/vazud_guide.cpp
  DEPS ostra_core ostra_weights ostra_portability ostra_server ostra_io ostra_gentl CLI11::CLI11)
ostra_test(cli SOURCES cli/*.cpp DEPS ostra)
if(OSTRA_BUILD_TESTS)
  target_compile_definitions(test_cli PRIVATE OSTRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The io tests run the executable against the fake GenTL producer and the camera plug-in.
  add_dependencies(test_cli ostra_exe fake_gentl ostra_genicam)
endif()
