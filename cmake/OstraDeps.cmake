# Finds every library the build uses. All but ONNX Runtime come from Debian 12 packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs videoio objdetect)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# OpenBLAS (pthread build) for the matrix products of the nearest-neighbour search; no other
# BLAS will do: the reference BLAS is some 40 times slower.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(ZBAR IMPORTED_TARGET zbar)
pkg_check_modules(DMTX IMPORTED_TARGET libdmtx)
pkg_check_modules(ARAVIS REQUIRED IMPORTED_TARGET aravis-0.8)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
# Initialised by the executable before any library can (src/ostra/cli/crypto_init.cpp).
pkg_check_modules(LIBGCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
# Boost.Beast and Asio (header-only) for the HTTP server.
find_package(Boost 1.81 REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian builds cpp-httplib as a library with TLS, zlib and brotli on; every user must see the
# same defines (pkg-config Cflags) or its classes differ from the library's.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(OSTRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(OSTRA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# ONNX Runtime headers only: the library is loaded with dlopen at first use, so that
# commands needing no model run on a PC without it.
set(OSTRA_ORT_DIR ${CMAKE_SOURCE_DIR}/third_party/onnxruntime CACHE PATH "ONNX Runtime folder (include/, lib/)")
if(NOT EXISTS ${OSTRA_ORT_DIR}/include/onnxruntime_cxx_api.h)
  message(FATAL_ERROR "ONNX Runtime headers missing in ${OSTRA_ORT_DIR}/include: run scripts/setup")
endif()
file(STRINGS ${OSTRA_ORT_DIR}/include/onnxruntime_c_api.h _ort_api REGEX "^#define ORT_API_VERSION ")
string(REGEX MATCH "[0-9]+" _ort_api "${_ort_api}")
if(_ort_api GREATER 30)
  message(FATAL_ERROR "ONNX Runtime headers (API ${_ort_api}) are newer than the library (API 30)")
endif()
add_library(ostra_ort_headers INTERFACE)
target_include_directories(ostra_ort_headers SYSTEM INTERFACE ${OSTRA_ORT_DIR}/include)
target_compile_definitions(ostra_ort_headers INTERFACE ORT_API_MANUAL_INIT)

# Flags every target of the project shares.
add_library(ostra_build_flags INTERFACE)
target_include_directories(ostra_build_flags INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(ostra_build_flags INTERFACE -Wall -Wextra -Wno-unused-parameter)
# No path of this checkout or build folder goes into the program: an installed copy must never
# look there (the tests and benchmarks get OSTRA_SOURCE_DIR on their own targets).
target_compile_definitions(ostra_build_flags INTERFACE OSTRA_VERSION="${PROJECT_VERSION}")
target_compile_options(ostra_build_flags INTERFACE -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# Debian's hardening flags (stack protector, _FORTIFY_SOURCE, full RELRO with immediate binding),
# as dpkg-buildflags gives them; its -g and -O are left to the build type.
option(OSTRA_DEBIAN_BUILDFLAGS "Build with the hardening flags of dpkg-buildflags" ON)
find_program(OSTRA_DPKG_BUILDFLAGS dpkg-buildflags)
if(OSTRA_DEBIAN_BUILDFLAGS AND OSTRA_DPKG_BUILDFLAGS AND OSTRA_SANITIZE STREQUAL "")
  foreach(_kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${OSTRA_DPKG_BUILDFLAGS} --get ${_kind}
                    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    list(FILTER _flags EXCLUDE REGEX "^(-g.*|-O.*|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
    if(_kind STREQUAL "LDFLAGS")
      target_link_options(ostra_build_flags INTERFACE ${_flags})
    else()
      target_compile_options(ostra_build_flags INTERFACE ${_flags})
    endif()
  endforeach()
endif()
if(OSTRA_SANITIZE STREQUAL "thread")
  target_compile_options(ostra_build_flags INTERFACE -fsanitize=thread -g)
  # Sanitizer builds run from their build folder only: they may name the checkout's file.
  target_compile_definitions(ostra_build_flags INTERFACE OSTRA_TSAN_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/tsan.supp")
  target_link_options(ostra_build_flags INTERFACE -fsanitize=thread)
elseif(OSTRA_SANITIZE STREQUAL "address")
  # Undefined behaviour ends the program like an address fault, so a test that meets it fails.
  target_compile_options(ostra_build_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -g)
  target_link_options(ostra_build_flags INTERFACE -fsanitize=address,undefined)
endif()
