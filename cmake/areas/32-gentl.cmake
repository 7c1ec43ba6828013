# GenICam cameras: GenTL producer discovery, the producer stderr filter, pixel-format conversion,
# the GenTL consumer and the GenICam camera. The node maps (Aravis, GLib) are in the plug-in
# libostra_genicam.so below, which this area loads at first need and never links.
ostra_area(gentl SOURCES io/camera/gentl/*.cpp DEPS ostra_io PkgConfig::PCRE2 ${OpenCV_LIBS})
# The I/O factory builds the GenICam camera for the driver key "harvester".
target_link_libraries(ostra_io PUBLIC ostra_gentl)

add_library(ostra_genicam MODULE
  ${CMAKE_SOURCE_DIR}/src/ostra/io/camera/gentl/plugin/port_device.cpp
  ${CMAKE_SOURCE_DIR}/src/ostra/io/camera/gentl/plugin/aravis_node_map.cpp)
target_link_libraries(ostra_genicam PRIVATE ostra_build_flags PkgConfig::ARAVIS PkgConfig::LIBXML2)
# Beside the executables of the build, where the loader looks; only the entry point is exported.
set_target_properties(ostra_genicam PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/genicam_plugin.map)
target_link_options(ostra_genicam PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/genicam_plugin.map
  -Wl,--no-undefined)

ostra_test(gentl SOURCES io/gentl/*.cpp DEPS ostra_gentl)
if(OSTRA_BUILD_TESTS)
  add_dependencies(test_gentl ostra_genicam)
  # The node map tests use Aravis's fake camera as the device behind the port.
  target_link_libraries(test_gentl PRIVATE PkgConfig::ARAVIS)
  target_compile_definitions(test_gentl PRIVATE OSTRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
endif()

# The fake GenTL producer the tests load: $OSTRA_TEST_TOOLS_DIR/fake_gentl.cti. Only the GenTL
# entry points and its control function are exported.
if(OSTRA_BUILD_TESTS)
  add_library(fake_gentl MODULE ${CMAKE_SOURCE_DIR}/tools/fake_gentl/fake_gentl.cpp
                                ${CMAKE_SOURCE_DIR}/tools/fake_gentl/device_model.cpp)
  target_link_libraries(fake_gentl PRIVATE ostra_build_flags nlohmann_json::nlohmann_json PkgConfig::ARAVIS
                                           PkgConfig::LIBZIP Threads::Threads)
  set_target_properties(fake_gentl PROPERTIES PREFIX "" SUFFIX ".cti"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/tools/fake_gentl/fake_gentl.map)
  target_link_options(fake_gentl PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/tools/fake_gentl/fake_gentl.map
    -Wl,--no-undefined)
  # The small node map is a table of aggregates with defaulted trailing members.
  target_compile_options(fake_gentl PRIVATE -Wno-missing-field-initializers)
  add_dependencies(test_gentl fake_gentl)
endif()
