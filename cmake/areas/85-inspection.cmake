# The inspection line's platform layer: the inspection service (ROI cut, module chains,
# regions, teaching and calibration, the product store's module check) and the inspector
# wrappers: the anomaly modules (simple z-score and PatchCore), object detection, code reading,
# counting and colour.
ostra_area(inspection
  SOURCES inspection/service.cpp inspection/inspectors/*.cpp
  DEPS ostra_core ostra_features ostra_detect ostra_measure ostra_management)
ostra_test(inspection SOURCES inspection/*.cpp DEPS ostra_app ostra_inspection ostra_features ostra_weights)
if(OSTRA_BUILD_TESTS)
  # The inspector tests draw codes as the measurement tests do (support/codes.h).
  target_compile_definitions(test_inspection PRIVATE OSTRA_TOOLS_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tools" ${_measure_defs})
endif()
