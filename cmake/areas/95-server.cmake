# The inspection line end to end: the run engine, the application context, the HTTP server and
# the routes (the `serve` command lives with the other commands in the CLI area). The context
# registers the built-in modules at init, so the area needs the composition layer (app).
ostra_area(server
  SOURCES runtime/engine.cpp runtime/delivery.cpp app_services.cpp api/*.cpp
  DEPS ostra_core ostra_io ostra_management ostra_inspection ostra_vazud ostra_portability ostra_app OpenSSL::Crypto
       Boost::headers PkgConfig::CPPHTTPLIB CLI11::CLI11)
# Boost.Beast serves HTTP (api/transport.cpp, session.cpp and http_framing.cpp only); cpp-httplib
# remains as the HTTP client of `ostra io trigger` and of the tests.

ostra_test(engine SOURCES engine/*.cpp DEPS ostra_server ostra_app)
ostra_test(e2e SOURCES e2e/*.cpp DEPS ostra_server ostra_app)
# The server under crowds beside a running line: each test alone (see ostra_test).
ostra_test(load SOURCES load/*.cpp DEPS ostra_server ostra_app LABELS load RUN_SERIAL)
if(OSTRA_BUILD_TESTS)
  # The GenICam camera runs on the fake producer with the node-map plug-in.
  target_compile_definitions(test_engine PRIVATE OSTRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(test_engine fake_gentl ostra_genicam)
endif()
if(OSTRA_BUILD_TESTS)
  target_compile_definitions(test_e2e PRIVATE OSTRA_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                              OSTRA_TOOLS_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tools")
  add_dependencies(test_e2e ostra_exe fake_gentl)
  target_compile_definitions(test_load PRIVATE OSTRA_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                               OSTRA_TOOLS_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tools")
  add_dependencies(test_load ostra_exe fake_gentl)
endif()

# The operator dashboard (web/) built into the server: one generated source holds every file.
file(GLOB_RECURSE OSTRA_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/web_files.cpp
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${CMAKE_SOURCE_DIR}/web -DOUT=${CMAKE_BINARY_DIR}/generated/web_files.cpp
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_web.cmake
  DEPENDS ${OSTRA_WEB_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_web.cmake
  COMMENT "Embedding the dashboard (web/)" VERBATIM)
target_sources(ostra_server PRIVATE ${CMAKE_BINARY_DIR}/generated/web_files.cpp)
