# VAZUD training and preview jobs: the child programs' locations and environments (the
# spawner itself lives in core).
ostra_area(vazud SOURCES inspection/modules/vazud/*.cpp DEPS ostra_core)
ostra_test(subprocess SOURCES subprocess/*.cpp DEPS ostra_vazud)
if(OSTRA_BUILD_TESTS)
  target_compile_definitions(test_subprocess PRIVATE OSTRA_TOOLS_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tools")
endif()
