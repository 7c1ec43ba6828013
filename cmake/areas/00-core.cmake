# Core services: errors, logging, JSON and Python-behaviour helpers, NPY/NPZ, events, BLAS, regex,
# user folders, image helpers, frame queue, heartbeat, alarm board, configuration, product paths,
# shared records and the inspection base.
ostra_area(core
  SOURCES core/*.cpp utils/*.cpp user_paths.cpp package_data.cpp version.cpp paths.cpp config/*.cpp schemas/*.cpp
          runtime/backpressure.cpp runtime/heartbeat.cpp runtime/alarms.cpp runtime/triggers_without_run.cpp inspection/base.cpp inspection/registry.cpp
          inspection/runner_probes.cpp
          inspection/training_probe.cpp
  DEPS Threads::Threads spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json yaml-cpp
       ${OpenCV_LIBS} PkgConfig::LIBZIP ZLIB::ZLIB CLI11::CLI11 PkgConfig::OPENBLAS PkgConfig::PCRE2)
target_include_directories(ostra_core SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
# A program run from this build folder develops the checkout, wherever the folder lies: it finds
# the checkout through this file beside it, which an installation never copies.
file(WRITE ${CMAKE_BINARY_DIR}/ostra-checkout "${CMAKE_SOURCE_DIR}\n")

if(OSTRA_BUILD_TESTS)
  add_library(ostra_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/support.cpp)
  target_include_directories(ostra_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(ostra_test_support PUBLIC ostra_core GTest::gtest)
endif()
ostra_test(core SOURCES core/*.cpp DEPS ostra_core)
