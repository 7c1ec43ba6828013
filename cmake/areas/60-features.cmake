# Feature extraction and anomaly scoring: the ONNX Runtime binding shared by the model runners,
# DINOv2 patch features, coreset and PatchCore memory bank, the simple z-score anomaly package
# with its heat-map overlay, and the GPU memory guard.
ostra_area(features
  SOURCES inspection/ort_runtime.cpp inspection/vram_check.cpp
          inspection/modules/patchcore/*.cpp inspection/modules/anomaly/*.cpp
  DEPS ostra_core ostra_weights ostra_ort_headers ${CMAKE_DL_LIBS})
ostra_test(features SOURCES features/*.cpp DEPS ostra_features ostra_weights)
if(OSTRA_BUILD_TESTS)
  target_compile_definitions(test_features PRIVATE OSTRA_TOOLS_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tools")
endif()
