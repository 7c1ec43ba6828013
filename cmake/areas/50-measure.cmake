# Image measurements: detector input preparation and its Pillow-exact resize, detection crops
# and overlay, code reading (OpenCV QR and 1-D, zbar, libdmtx), blob counting, colour difference.
# OpenCV's 1-D detector, zbar and libdmtx are optional: a missing one leaves its back end out,
# decided at build time (OpenCV's imported targets include the contrib modules when installed).
set(_measure_deps ostra_core ${OpenCV_LIBS})
set(_measure_defs)

foreach(_pair "opencv_barcode;OSTRA_HAVE_CV_BARCODE" "PkgConfig::ZBAR;OSTRA_HAVE_ZBAR"
              "PkgConfig::DMTX;OSTRA_HAVE_LIBDMTX")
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
ostra_test(measure SOURCES measure/*.cpp DEPS ostra_measure)
if(OSTRA_BUILD_TESTS)
  # The tests draw DataMatrix symbols with libdmtx's encoder and QR codes with OpenCV's.
  target_compile_definitions(test_measure PRIVATE ${_measure_defs})
endif()
