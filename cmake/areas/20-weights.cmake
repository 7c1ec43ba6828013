# Model weights: manifest, lookup, verified and resumable downloads, archives, import, purge,
# and the `ostra models` commands.
ostra_area(weights
  SOURCES weights.cpp weights/*.cpp cli/models_commands.cpp
  DEPS ostra_core CURL::libcurl OpenSSL::Crypto PkgConfig::LIBARCHIVE CLI11::CLI11)
ostra_test(weights SOURCES weights/*.cpp DEPS ostra_weights)
if(OSTRA_BUILD_TESTS)
  target_include_directories(test_weights SYSTEM PRIVATE ${HTTPLIB_INCLUDE_DIR})
endif()
