# The fuzz build (-DOSTRA_FUZZ=ON, clang only; scripts/fuzz sets it up in its own build folder):
# every area is compiled with libFuzzer's coverage hooks and AddressSanitizer + UBSan, and
# fuzz/CMakeLists.txt links one libFuzzer program per input surface. Off by default: the normal
# GCC build instead links each target's entry function into a corpus replay test.
option(OSTRA_FUZZ "Build the libFuzzer targets (clang, -fsanitize=fuzzer,address,undefined)" OFF)
if(OSTRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OSTRA_FUZZ needs clang (configure with CC=clang-14 CXX=clang++-14)")
  endif()
  if(OSTRA_SANITIZE)
    message(FATAL_ERROR "OSTRA_FUZZ brings its own sanitizers: leave OSTRA_SANITIZE empty")
  endif()
  # Undefined behaviour stops the run like a crash, so a finding cannot scroll past.
  set(OSTRA_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer -g)
  target_compile_options(ostra_build_flags INTERFACE ${OSTRA_FUZZ_FLAGS})
  target_link_options(ostra_build_flags INTERFACE -fsanitize=address,undefined)
endif()
