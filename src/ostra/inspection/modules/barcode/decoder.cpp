/*
 * Turns a caller's group names into a selection, runs the back ends that serve it and merges what
 * they return. decode hands the normalised selection and the probed back ends to decode_with,
 * which first joins all records and then filters them in one pass. The table of back ends
 * underlies the probing as well, and group_of is the shared rule that ties a library's spelling to
 * a group. The tables are built at first use and do not change afterwards.
 */
#include "ostra/inspection/modules/barcode/decoder.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "ostra/core/errors.h"
#include "ostra/inspection/modules/barcode/backends.h"
#include "ostra/inspection/modules/barcode/opencv_1d_plugin.h"

namespace ostra::barcode {
namespace detail {

// OpenCV always has the QR detector; whether it decodes is probed (capabilities.cpp).
const bool HAS_CV2_QR = true;
bool has_cv2_barcode() { return barcode1d_plugin() != nullptr; }
const bool HAS_ZBAR = OSTRA_HAVE_ZBAR;
const bool HAS_LIBDMTX = OSTRA_HAVE_LIBDMTX;

std::string group_of(std::optional<std::string_view> symbology) {
  std::string s(symbology.value_or(""));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.find("QR") != std::string::npos) return "qr";
  // Whole words only: a plain substring test would file zbar's 1-D "DataBar" under DataMatrix.
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
    // "DATA_MATRIX" gives DATA, then MATRIX, which matches; "DataBar-Exp" gives DATABAR and EXP,
    // which do not. Trailing separators give an empty word, which matches nothing and ends the
    // loop.
    const std::string_view word(s.data() + i, j - i);
    if (word == "DATAMATRIX" || word == "DMTX" || word == "MATRIX") return "datamatrix";
    i = j;
  }
  return "1d";
}

// A missing library still gets its entry, with a null `read`: positions in this list serve as bit
// numbers in set_disabled_backends, and the order decides which duplicate wins in decode_with.
const std::vector<Backend>& builtin_backends() {
  static const std::vector<Backend> backends = [] {
    std::vector<Backend> b;
    b.push_back({"opencv-qr", true, {"qr"}, decode_cv2_qr});
    if (has_cv2_barcode())
      b.push_back({"opencv-barcode", true, {"1d"}, decode_cv2_barcode});
    else
      b.push_back({"opencv-barcode", false, {"1d"}, nullptr});
#if OSTRA_HAVE_ZBAR
    b.push_back({"zbar", true, {"qr", "1d"}, decode_zbar});
#else
    b.push_back({"zbar", false, {"qr", "1d"}, nullptr});
#endif
#if OSTRA_HAVE_LIBDMTX
    b.push_back({"libdmtx", true, {"datamatrix"}, decode_libdmtx});
#else
    b.push_back({"libdmtx", false, {"datamatrix"}, nullptr});
#endif
    return b;
  }();
  return backends;
}

std::vector<DecodedCode> decode_with(const cv::Mat& image, const std::optional<std::set<std::string>>& selection,
                                     const std::vector<Backend>& backends) {
  auto wanted = [&](const std::string& g) { return !selection || selection->count(g) > 0; };
  std::vector<DecodedCode> all;
  for (const Backend& b : backends) {
    if (!b.available || !b.read) continue;
    // A back end with no groups is skipped even without a selection, since none_of is true for an
    // empty range.
    if (std::none_of(b.groups.begin(), b.groups.end(), wanted)) continue;
    std::vector<DecodedCode> got = b.read(image);
    all.insert(all.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  std::vector<DecodedCode> kept;
  std::set<std::pair<std::string, std::string>> seen;
  for (DecodedCode& c : all) {
    // Needed because a back end serving several groups reads them all: zbar called for "qr" may
    // also return an EAN-13.
    if (selection && !selection->count(group_of(c.symbology))) continue;
    // Spelling counts: OpenCV's "EAN_13" and zbar's "EAN-13" of one code both stay. Position does
    // not, so two equal labels in one image give one record.
    if (!seen.emplace(c.text, c.symbology).second) continue;
    kept.push_back(std::move(c));
  }
  return kept;
}

}  // namespace detail

const std::vector<std::string>& groups() {
  static const std::vector<std::string> g{"qr", "1d", "datamatrix"};
  return g;
}

std::optional<std::set<std::string>> normalize_groups(const std::optional<std::vector<std::string>>& values) {
  if (!values || values->empty()) return std::nullopt;
  std::set<std::string> sel;
  for (const std::string& v : *values) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    auto b = std::find_if(v.begin(), v.end(), not_space);
    auto e = std::find_if(v.rbegin(), v.rend(), not_space).base();
    // For a text of white space only, b is the end and e the beginning, so this test must come
    // before the string is built from them.
    if (b >= e) continue;
    std::string t(b, e);
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(groups().begin(), groups().end(), t) != groups().end()) sel.insert(std::move(t));
  }
  // A list of unknown names alone thus reads everything, not nothing.
  if (sel.empty() || sel.size() == groups().size()) return std::nullopt;
  return sel;
}

std::optional<std::set<std::string>> normalize_groups(const Json& values) {
  if (values.is_null()) return std::nullopt;
  if (!values.is_array()) throw TypeError("groups must be a list of group names, got " + values.dump());
  std::vector<std::string> texts;
  // A number such as 5 becomes "5", matches no group and is dropped later instead of raising an
  // error.
  for (const Json& v : values) texts.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return normalize_groups(std::optional<std::vector<std::string>>(std::move(texts)));
}

std::vector<DecodedCode> decode(const cv::Mat& image, const std::optional<std::vector<std::string>>& groups) {
  // The first call also runs the probe inside usable_backends(), so it takes longer than later
  // ones.
  return detail::decode_with(image, normalize_groups(groups), detail::usable_backends());
}

std::vector<std::string> available_backends() {
  std::vector<std::string> labels;
  for (const detail::Backend& b : detail::usable_backends())
    if (b.available) labels.push_back(b.label);
  return labels;
}

}  // namespace ostra::barcode
