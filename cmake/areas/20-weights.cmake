# Model weights: manifest, lookup, verified and resumable downloads, archives, import, purge,
# and the `ostra models` commands.
ostra_area(weights
  SOURCES weights.cpp weights/*.cpp
  DEPS ostra_core CURL::libcurl OpenSSL::Crypto PkgConfig::LIBARCHIVE)
ostra_test(weights SOURCES weights/*.cpp DEPS ostra_weights)
if(OSTRA_BUILD_TESTS)
  # Debian builds cpp-httplib as a library: the tests serve weights over loopback HTTP.
  target_link_libraries(test_weights PRIVATE PkgConfig::CPPHTTPLIB)
endif()
