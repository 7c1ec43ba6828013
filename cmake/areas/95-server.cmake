# The inspection line end to end: the run engine, the application context, the HTTP server and
# the `serve` command.
find_library(OSTRA_HTTPLIB_LIBRARY cpp-httplib REQUIRED)
ostra_area(server
  SOURCES runtime/engine.cpp app_services.cpp api/*.cpp cli/serve_command.cpp
  DEPS ostra_core ostra_io ostra_management ostra_inspection OpenSSL::Crypto ${OSTRA_HTTPLIB_LIBRARY} CLI11::CLI11)
target_include_directories(ostra_server SYSTEM PUBLIC ${HTTPLIB_INCLUDE_DIR})
# Debian's library is built with these (its pkg-config Cflags); the header's classes differ
# without them.
target_compile_definitions(ostra_server PUBLIC
  CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)

ostra_test(engine SOURCES engine/*.cpp DEPS ostra_server ostra_app)
ostra_test(e2e SOURCES e2e/*.cpp DEPS ostra_server ostra_app)
if(OSTRA_BUILD_TESTS)
  target_compile_definitions(test_e2e PRIVATE OSTRA_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                              OSTRA_TOOLS_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tools")
  add_dependencies(test_e2e ostra_exe)
endif()
