# Image measurements: detector input preparation and its Pillow-exact resize, detection crops
# and overlay, code reading (OpenCV QR and 1-D, zbar, libdmtx), blob counting, colour difference.
# zbar and libdmtx are optional: a missing one leaves its back end out, decided at build time.
# OpenCV's 1-D detector is a plug-in (below) loaded at first use, so the program never links the
# contrib modules and a line PC without them just lacks that one back end.
set(_measure_deps ostra_core ${OpenCV_LIBS})
set(_measure_defs)

foreach(_pair "PkgConfig::ZBAR;OSTRA_HAVE_ZBAR" "PkgConfig::DMTX;OSTRA_HAVE_LIBDMTX")
  list(GET _pair 0 _target)
  list(GET _pair 1 _flag)
  if(TARGET ${_target})
    list(APPEND _measure_deps ${_target})
    list(APPEND _measure_defs ${_flag}=1)
  else()
    list(APPEND _measure_defs ${_flag}=0)
  endif()
endforeach()
ostra_area(measure
  SOURCES inspection/detect/prepare.cpp inspection/detect/pil_resize.cpp
          inspection/modules/object_detect/crop.cpp inspection/modules/object_detect/overlay.cpp
          inspection/modules/barcode/*.cpp inspection/modules/count/*.cpp inspection/modules/color/*.cpp
  DEPS ${_measure_deps})
target_compile_definitions(ostra_measure PRIVATE ${_measure_defs})
# The resize's fixed-point loops are the detector's costliest step before inference.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/ostra/inspection/detect/pil_resize.cpp PROPERTIES COMPILE_OPTIONS -O3)

# The 1-D reader plug-in, beside the programs of the build (where the loader looks first); built
# only when OpenCV's contrib modules are installed.
if(TARGET opencv_barcode)
  add_library(ostra_barcode1d MODULE ${CMAKE_SOURCE_DIR}/src/ostra/inspection/modules/barcode/plugin/opencv_1d.cpp)
  target_link_libraries(ostra_barcode1d PRIVATE ostra_build_flags opencv_barcode opencv_core)
  target_include_directories(ostra_barcode1d SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  set_target_properties(ostra_barcode1d PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(ostra_barcode1d PRIVATE -Wl,--no-undefined -Wl,--as-needed)
endif()
ostra_test(measure SOURCES measure/*.cpp DEPS ostra_measure)
if(OSTRA_BUILD_TESTS)
  # The tests draw DataMatrix symbols with libdmtx's encoder and QR codes with OpenCV's.
  target_compile_definitions(test_measure PRIVATE ${_measure_defs})
  if(TARGET ostra_barcode1d)
    add_dependencies(test_measure ostra_barcode1d)
  endif()
endif()
