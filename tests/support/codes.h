// Code symbols drawn for the tests: QR codes from OpenCV's encoder, EAN-13 drawn by hand and
// DataMatrix from libdmtx's encoder (only where the build has libdmtx: OSTRA_HAVE_LIBDMTX).
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#if OSTRA_HAVE_LIBDMTX
#include <dmtx.h>
#endif

namespace ostra::test {

// A QR code from OpenCV's encoder, `scale` pixels per module, with a 4-module quiet zone.
inline cv::Mat make_qr(const std::string& text, int scale = 6) {
  cv::Mat modules;
  cv::QRCodeEncoder::create()->encode(text, modules);
  cv::Mat big;
  cv::resize(modules, big, {}, scale, scale, cv::INTER_NEAREST);
  cv::copyMakeBorder(big, big, 4 * scale, 4 * scale, 4 * scale, 4 * scale, cv::BORDER_CONSTANT, 255);
  return big;
}

// An EAN-13 symbol of the 12 digits `digits` plus their check digit, `w` pixels per module
// (OpenCV's 1-D detector is picky about scale: 2 pixels per module and 120 rows read reliably).
inline cv::Mat make_ean13(const std::string& digits, int w = 2, int height = 120) {
  static const char* L[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                            "0110001", "0101111", "0111011", "0110111", "0001011"};
  static const char* G[] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                            "0111001", "0000101", "0010001", "0001001", "0010111"};
  static const char* PARITY[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                 "LGGLLG", "LGGGLL", "LGLGLL", "LGLGGL", "LGGLGL"};
  std::string d = digits;
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (d[static_cast<std::size_t>(i)] - '0') * (i % 2 ? 3 : 1);
  d += static_cast<char>('0' + (10 - sum % 10) % 10);
  std::string bits = "101";
  const char* parity = PARITY[d[0] - '0'];
  for (int i = 1; i <= 6; ++i) bits += (parity[i - 1] == 'L' ? L : G)[d[static_cast<std::size_t>(i)] - '0'];
  bits += "01010";
  for (int i = 7; i <= 12; ++i) {
    std::string r = L[d[static_cast<std::size_t>(i)] - '0'];
    for (char& c : r) c = c == '1' ? '0' : '1';
    bits += r;
  }
  bits += "101";
  const int quiet = 12;
  cv::Mat img(height + 2 * 10, static_cast<int>(bits.size() + 2 * quiet) * w, CV_8UC1, cv::Scalar(255));
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') img(cv::Rect((quiet + static_cast<int>(i)) * w, 10, w, height)).setTo(0);
  return img;
}

#if OSTRA_HAVE_LIBDMTX
// A DataMatrix symbol from libdmtx's encoder.
inline cv::Mat make_datamatrix(const std::string& text, int module = 6) {
  DmtxEncode* enc = dmtxEncodeCreate();
  dmtxEncodeSetProp(enc, DmtxPropModuleSize, module);
  dmtxEncodeSetProp(enc, DmtxPropMarginSize, 3 * module);
  std::string data = text;
  EXPECT_EQ(dmtxEncodeDataMatrix(enc, static_cast<int>(data.size()), reinterpret_cast<unsigned char*>(data.data())),
            DmtxPass);
  const int w = dmtxImageGetProp(enc->image, DmtxPropWidth), h = dmtxImageGetProp(enc->image, DmtxPropHeight);
  cv::Mat img(h, w, CV_8UC1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = 0;
      dmtxImageGetPixelValue(enc->image, x, y, 0, &v);
      img.at<uchar>(h - 1 - y, x) = static_cast<uchar>(v);  // libdmtx counts rows from the bottom
    }
  dmtxEncodeDestroy(&enc);
  return img;
}
#endif

inline void paste(cv::Mat& canvas, const cv::Mat& symbol, int x, int y) { symbol.copyTo(canvas(cv::Rect(x, y, symbol.cols, symbol.rows))); }

}  // namespace ostra::test
