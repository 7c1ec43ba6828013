# The CRANE inspector: the `crane` module (zero-shot and few-shot teaching, inspection and
# calibration), its runner on ONNX Runtime with the process-wide engine cache, and its overlay.
ostra_area(crane
  SOURCES inspection/modules/crane/*.cpp
  DEPS ostra_features ostra_weights ostra_io)
ostra_test(crane SOURCES crane/*.cpp DEPS ostra_server ostra_app ostra_crane ostra_weights)
if(OSTRA_BUILD_TESTS)
  target_compile_definitions(test_crane PRIVATE OSTRA_TOOLS_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tools")
endif()
