# Object detection: the D-FINE detector runner on ONNX Runtime (input preparation and the
# Detection record come from the measurements area) and its process-wide runner cache.
ostra_area(detect
  SOURCES inspection/detect/dfine_engine.cpp
  DEPS ostra_features ostra_measure ostra_weights)
ostra_test(detect SOURCES detect/*.cpp DEPS ostra_detect)
if(OSTRA_BUILD_TESTS)
  target_compile_definitions(test_detect PRIVATE OSTRA_TOOLS_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tools")
endif()
