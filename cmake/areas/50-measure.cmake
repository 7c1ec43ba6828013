# Image measurements: detector input preparation and its Pillow-exact resize, detection crops
# and overlay, code reading (OpenCV QR and 1-D, zbar, libdmtx), blob counting, colour difference.
# OpenCV's 1-D detector, zbar and libdmtx are optional: a missing one leaves its back end out,
# decided at build time (OpenCV's imported targets include the contrib modules when installed).
set(_measure_deps ostra_core ${OpenCV_LIBS})
set(_measure_defs)

# OpenCV's QR detector decodes only when OpenCV was built with quirc (Debian's 4.6 is not: it
# detects, prints a notice and returns no text). Try it once here rather than offer a back end
# that can never read anything.
if(NOT DEFINED OSTRA_CV_QR_DECODES)
  file(WRITE ${CMAKE_BINARY_DIR}/probe/cv_qr_decode.cpp [=[
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
int main() {
  cv::Mat m, big;
  cv::QRCodeEncoder::create()->encode("probe", m);
  cv::resize(m, big, {}, 8, 8, cv::INTER_NEAREST);
  cv::copyMakeBorder(big, big, 32, 32, 32, 32, cv::BORDER_CONSTANT, 255);
  return cv::QRCodeDetector().detectAndDecode(big) == "probe" ? 0 : 1;
}
]=])
  try_run(_qr_run _qr_compiled ${CMAKE_BINARY_DIR}/probe ${CMAKE_BINARY_DIR}/probe/cv_qr_decode.cpp
          CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${OpenCV_INCLUDE_DIRS}"
          LINK_LIBRARIES opencv_objdetect opencv_imgproc opencv_core
          CXX_STANDARD 20
          RUN_OUTPUT_VARIABLE _qr_out)
  if(_qr_compiled AND _qr_run EQUAL 0)
    set(OSTRA_CV_QR_DECODES ON CACHE BOOL "OpenCV's QR detector decodes (built with quirc)")
  else()
    set(OSTRA_CV_QR_DECODES OFF CACHE BOOL "OpenCV's QR detector decodes (built with quirc)")
  endif()
endif()
if(OSTRA_CV_QR_DECODES)
  list(APPEND _measure_defs OSTRA_HAVE_CV_QR=1)
else()
  list(APPEND _measure_defs OSTRA_HAVE_CV_QR=0)
endif()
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
