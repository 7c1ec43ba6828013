# Machine I/O: camera drivers, triggers, result sinks and the factory that builds them.
ostra_area(io SOURCES io/*.cpp io/camera/*.cpp io/trigger/*.cpp io/sink/*.cpp
  DEPS ostra_core PkgConfig::LIBMODBUS ${OpenCV_LIBS})
ostra_test(io_camera SOURCES io/camera/*.cpp DEPS ostra_io)
if(OSTRA_BUILD_TESTS)
  # Debian builds cpp-httplib as a library: the camera tests serve a video over loopback HTTP.
  target_link_libraries(test_io_camera PRIVATE PkgConfig::CPPHTTPLIB)
endif()
