// What each back end can decode on this machine: tried once, on a small symbol of each of its
// groups drawn here, because a library that is present may still read nothing (Debian's OpenCV
// has the QR detector but not the decoder behind it).
#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#if OSTRA_HAVE_LIBDMTX
#include <dmtx.h>
#endif

#include "ostra/core/logging.h"
#include "ostra/inspection/modules/barcode/backends.h"

namespace ostra::barcode::detail {
namespace {

// Short and plain ASCII, so a reader that works returns exactly these bytes and reads() can
// compare the text for equality.
constexpr const char* PROBE_TEXT = "OSTRA-42";
// The last digit must be the valid check digit or a reader rejects the symbol: weighted 1, 3, 1, 3
// and so on, the first twelve digits sum to 83, and 7 brings that to 90, a multiple of ten.
constexpr const char* PROBE_EAN = "5901234123457";

std::shared_ptr<spdlog::logger> log() { return get_logger("ostra.barcode"); }

// The margin counts pixels of the symbol as passed in, after any enlargement. White is 255 in the
// first channel only, so the symbol must be single-channel.
cv::Mat quiet_zone(const cv::Mat& symbol, int margin) {
  cv::Mat out;
  cv::copyMakeBorder(symbol, out, margin, margin, margin, margin, cv::BORDER_CONSTANT, 255);
  return out;
}

cv::Mat probe_qr() {
  cv::Mat modules, big;
  cv::QRCodeEncoder::create()->encode(PROBE_TEXT, modules);
  if (modules.empty()) return {};
  // Nearest-neighbour scaling keeps every module a hard-edged block of 4 x 4 pixels; the 16 pixels
  // added around it are therefore 4 modules.
  cv::resize(modules, big, {}, 4, 4, cv::INTER_NEAREST);
  return quiet_zone(big, 16);
}

// EAN-13 of PROBE_EAN, 2 pixels per module and 120 rows (what OpenCV's 1-D detector reads
// reliably).
cv::Mat probe_ean13() {
  // Both tables are indexed by digit and give its seven modules, 1 being a dark one. L and G are
  // the two codings a digit of the left half can have.
  static const char* L[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                            "0110001", "0101111", "0111011", "0110111", "0001011"};
  static const char* G[] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                            "0111001", "0000101", "0010001", "0001001", "0010111"};
  static const char* PARITY[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                 "LGGLLG", "LGGGLL", "LGLGLL", "LGLGGL", "LGGLGL"};
  const std::string d = PROBE_EAN;
  std::string bits = "101";
  // The first digit is not drawn: it picks the L/G pattern of the next six. Here 5 gives LGGLLG,
  // so 9, 2 and 3 come from L and 0, 1 and 4 from G.
  const char* parity = PARITY[d[0] - '0'];
  for (int i = 1; i <= 6; ++i) bits += (parity[i - 1] == 'L' ? L : G)[d[static_cast<std::size_t>(i)] - '0'];
  bits += "01010";
  for (int i = 7; i <= 12; ++i) {
    // The right half uses the complement of the L coding: digit 1 is 0011001 in L and becomes
    // 1100110 here.
    std::string r = L[d[static_cast<std::size_t>(i)] - '0'];
    for (char& c : r) c = c == '1' ? '0' : '1';
    bits += r;
  }
  bits += "101";
  const int w = 2, quiet = 12, height = 120;
  // The symbol is 3 + 42 + 5 + 42 + 3 = 95 modules, so the image is (95 + 24) * 2 = 238 pixels
  // wide and 140 high, with the bars in rows 10 to 129.
  cv::Mat img(height + 20, static_cast<int>(bits.size() + 2 * quiet) * w, CV_8UC1, cv::Scalar(255));
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') img(cv::Rect((quiet + static_cast<int>(i)) * w, 10, w, height)).setTo(0);
  return img;
}

// An empty image means that no symbol could be drawn, either without libdmtx or after a failed
// encode; reads() takes that as "cannot decode".
cv::Mat probe_datamatrix() {
#if OSTRA_HAVE_LIBDMTX
  DmtxEncode* enc = dmtxEncodeCreate();
  if (!enc) return {};
  dmtxEncodeSetProp(enc, DmtxPropModuleSize, 5);
  dmtxEncodeSetProp(enc, DmtxPropMarginSize, 15);
  std::string data = PROBE_TEXT;
  cv::Mat img;
  if (dmtxEncodeDataMatrix(enc, static_cast<int>(data.size()), reinterpret_cast<unsigned char*>(data.data())) ==
      DmtxPass) {
    const int w = dmtxImageGetProp(enc->image, DmtxPropWidth), h = dmtxImageGetProp(enc->image, DmtxPropHeight);
    img.create(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int v = 0;
        dmtxImageGetPixelValue(enc->image, x, y, 0, &v);
        img.at<uchar>(h - 1 - y, x) = static_cast<uchar>(v);  // libdmtx counts rows from the bottom
      }
  }
  // The encoder owns enc->image, so the pixels are copied into img before this call. It also runs
  // when encoding failed.
  dmtxEncodeDestroy(&enc);
  return img;
#else
  return {};
#endif
}

// OpenCV's QR detector built without its decoder writes a notice to std::cout at every call:
// held back during the probe, the one call it then gets (it would land in ostra doctor's
// output). The probe runs before anything else of this process writes there.
struct HoldCout {
  // A null buffer puts the stream into a failed state, so whatever is written to it is dropped.
  // The destructor puts the buffer back even when the read throws.
  std::streambuf* old = std::cout.rdbuf(nullptr);
  ~HoldCout() {
    std::cout.rdbuf(old);
    std::cout.clear();
  }
};

// Whether `b` reads the probe symbol of `group`. Never throws.
bool reads(const Backend& b, const std::string& group) {
  try {
    cv::Mat symbol;
    std::string want = PROBE_TEXT;
    if (group == "qr") {
      symbol = probe_qr();
    } else if (group == "1d") {
      symbol = probe_ean13();
      want = PROBE_EAN;
    } else {
      symbol = probe_datamatrix();
    }
    if (symbol.empty()) return false;
    cv::Mat bgr;
    cv::cvtColor(symbol, bgr, cv::COLOR_GRAY2BGR);  // as frames come from the camera
    std::vector<DecodedCode> got;
    {
      // Optional, so that std::cout is touched for this one back end alone; the enclosing block
      // restores it as soon as the read is over.
      std::optional<HoldCout> quiet;
      if (b.label == "opencv-qr") quiet.emplace();
      got = b.read(bgr);
    }
    for (const DecodedCode& c : got)
      if (c.text == want && group_of(c.symbology) == group) return true;
  } catch (const std::exception& e) {
    log()->debug("{} probe of {} failed: {}", b.label, group, e.what());
  }
  return false;
}

std::atomic<unsigned> g_disabled{0};  // bit i: back end i of builtin_backends() switched off

}  // namespace

// Entry i describes back end i of builtin_backends(); capabilities() and usable_backends() pair
// the two lists by index, so no back end may be skipped here. Initialising the static makes
// concurrent first callers wait for one probe.
const std::vector<Capability>& probed_capabilities() {
  static const std::vector<Capability> caps = [] {
    std::vector<Capability> out;
    for (const Backend& b : builtin_backends()) {
      Capability c{b.label, b.available, {}, {}};
      for (const std::string& g : b.groups) {
        // The order of the tests matters: a back end that is not built has a null `read`, and
        // reads() would call it.
        if (b.available && b.read && reads(b, g))
          c.decodes.push_back(g);
        else
          c.cannot.push_back(g);
      }
      if (b.available && !c.cannot.empty())
        log()->info("{} is present but cannot decode {} here", b.label, group_title(c.cannot.front()));
      out.push_back(std::move(c));
    }
    return out;
  }();
  return caps;
}

// The new set replaces the old one instead of adding to it, so an empty set switches everything on
// again. Unknown labels are ignored. With {"zbar"}, at index 2, the mask is 4.
std::set<std::string> set_disabled_backends(const std::set<std::string>& labels) {
  unsigned mask = 0;
  const auto& all = builtin_backends();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (labels.count(all[i].label)) mask |= 1u << i;
  const unsigned old = g_disabled.exchange(mask);
  std::set<std::string> previous;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (old & (1u << i)) previous.insert(all[i].label);
  return previous;
}

std::vector<Capability> capabilities() {
  // A copy, because the probe's answer is shared and must survive a later re-enabling. `built`
  // stays true for a back end switched off here, so capability_report() lists it under
  // "cannot_decode".
  std::vector<Capability> caps = probed_capabilities();
  const unsigned mask = g_disabled.load();
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (!(mask & (1u << i))) continue;
    for (std::string& g : caps[i].decodes) caps[i].cannot.push_back(std::move(g));
    caps[i].decodes.clear();
  }
  return caps;
}

std::vector<Backend> usable_backends() {
  const std::vector<Capability> caps = capabilities();
  std::vector<Backend> out;
  const auto& all = builtin_backends();
  for (std::size_t i = 0; i < all.size(); ++i) {
    Backend b = all[i];
    b.groups = caps[i].decodes;
    // With its groups emptied the back end stays in the list, merely unavailable, which keeps the
    // indexes and the order; decode_with passes over it.
    b.available = b.available && !b.groups.empty();
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace ostra::barcode::detail

namespace ostra::barcode {

std::vector<std::string> readers_of(const std::string& group) {
  std::vector<std::string> out;
  for (const detail::Capability& c : detail::capabilities())
    if (std::find(c.decodes.begin(), c.decodes.end(), group) != c.decodes.end()) out.push_back(c.label);
  return out;
}

Json capability_report() {
  const std::vector<detail::Capability> caps = detail::capabilities();
  Json out = Json::object();
  for (const std::string& g : groups()) {
    Json readers = Json::array(), cannot = Json::array();
    for (const detail::Capability& c : caps) {
      if (std::find(c.decodes.begin(), c.decodes.end(), g) != c.decodes.end()) readers.push_back(c.label);
      else if (c.built && std::find(c.cannot.begin(), c.cannot.end(), g) != c.cannot.end()) cannot.push_back(c.label);
    }
    out[g] = Json{{"readers", std::move(readers)}, {"cannot_decode", std::move(cannot)}};
  }
  return out;
}

std::string group_title(const std::string& group) {
  if (group == "qr") return "QR codes";
  if (group == "1d") return "1-D barcodes";
  if (group == "datamatrix") return "DataMatrix codes";
  return group;
}

}  // namespace ostra::barcode
