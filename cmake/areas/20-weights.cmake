# Model weights: manifest, lookup, verified and resumable downloads, archives, import, purge,
# and the `ostra models` commands.
ostra_area(weights
  SOURCES weights.cpp weights/*.cpp cli/models_commands.cpp
  DEPS ostra_core CURL::libcurl OpenSSL::Crypto PkgConfig::LIBARCHIVE CLI11::CLI11)
ostra_test(weights SOURCES weights/*.cpp DEPS ostra_weights)
if(OSTRA_BUILD_TESTS)
  # Debian builds cpp-httplib as a library: the tests serve weights over loopback HTTP.
  find_library(OSTRA_HTTPLIB_LIBRARY cpp-httplib REQUIRED)
  target_include_directories(test_weights SYSTEM PRIVATE ${HTTPLIB_INCLUDE_DIR})
  target_link_libraries(test_weights PRIVATE ${OSTRA_HTTPLIB_LIBRARY})
endif()
