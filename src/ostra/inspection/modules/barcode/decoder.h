// Code reading: QR, 1-D and DataMatrix codes of one image, read by up to four outside decoders
// (OpenCV's QR detector, OpenCV's 1-D detector, zbar, libdmtx) whose results are merged and
// de-duplicated by (text, symbology). Which libraries exist is decided when the system is built;
// what each can decode is tried once per process, on a small symbol of each of its groups drawn
// here (the first call of decode or of a capability query), and a back end is called only for
// the groups it decodes. Stateless otherwise: decode may run on any number of threads at once.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/json.h"

namespace ostra::barcode {

using Point = std::array<int, 2>;  // x, y in pixels of the image given to decode

// One decoded code.
struct DecodedCode {
  std::string text;
  // The code standard as the back end that read it spells it ("QR_CODE", "EAN_13", zbar's
  // "EAN-13", "DATA_MATRIX"); back ends keep their library's own names.
  std::string symbology = "UNKNOWN";
  std::string backend;  // label of the back end: "opencv-qr", "opencv-barcode", "zbar", "libdmtx"
  std::optional<std::vector<Point>> points;  // corner points as far as the back end reports them

  friend bool operator==(const DecodedCode&, const DecodedCode&) = default;
};

// Reads every code of `image` (8-bit BGR, BGRA or grey, handed to each back end unchanged).
// `groups` limits the reading to some of "qr", "1d", "datamatrix" (see normalize_groups; none
// or an empty list reads all). Back ends run in their fixed order (OpenCV QR for "qr", OpenCV
// 1-D for "1d", zbar for "qr" or "1d", libdmtx for "datamatrix"), records outside the selection
// are dropped, and the first record of each (text, symbology) wins. Order: back-end order, then
// each library's own order. Never throws for an image: an unreadable one gives an empty list
// (each back end logs one debug line on "ostra.barcode").
std::vector<DecodedCode> decode(const cv::Mat& image,
                                const std::optional<std::vector<std::string>>& groups = std::nullopt);

// The selection of a caller's group tokens: each stripped of white space at both ends and
// lower-cased, empty ones and unknown ones dropped silently. Returns none (no restriction) for
// none, an empty list, nothing left, or all three groups left.
std::optional<std::set<std::string>> normalize_groups(const std::optional<std::vector<std::string>>& values);
// The same for a settings value: null gives none; an array's elements are taken in their text
// form (a string as it is, any other value as its JSON text). Throws TypeError for a value that
// is neither null nor an array.
std::optional<std::set<std::string>> normalize_groups(const Json& values);

// Labels of the back ends that can decode at least one group here, in back-end order.
std::vector<std::string> available_backends();

// Labels of the back ends that decode `group` ("qr", "1d", "datamatrix") here, in back-end
// order; empty when nothing here reads it.
std::vector<std::string> readers_of(const std::string& group);

// Per group, in groups() order: {"readers": [labels that decode it], "cannot_decode": [labels
// built in for it that read nothing of it here]}. For /system and ostra doctor.
Json capability_report();

// "QR codes", "1-D barcodes", "DataMatrix codes": a group as the operator reads it.
std::string group_title(const std::string& group);

// "qr", "1d", "datamatrix", in this order, whatever back ends exist.
const std::vector<std::string>& groups();

namespace detail {

// Time limit of one whole DataMatrix search, in milliseconds.
inline constexpr int DMTX_TIMEOUT_MS = 300;
// Pixels of the image's long side per step of the DataMatrix shrink factor.
inline constexpr int DMTX_SHRINK_LONG_SIDE = 1000;

// Whether each back end's library is built in. That is not yet whether it decodes anything (see
// capabilities(): Debian 12's OpenCV has the QR detector, but no decoder behind it).
extern const bool HAS_CV2_QR;
// OpenCV's 1-D reader is a plug-in loaded at first use (opencv_1d_plugin.h): true once it loaded.
bool has_cv2_barcode();
extern const bool HAS_ZBAR;
extern const bool HAS_LIBDMTX;

// The group of a symbology as any back end spells it: "qr" when it contains QR (any case);
// "datamatrix" when one of its words (runs of letters and digits) is DATAMATRIX, DMTX or MATRIX
// (so "DATA_MATRIX", but not zbar's 1-D "DataBar" / "DataBar-Exp"); "1d" otherwise (none, the
// empty text, "UNKNOWN", "BARCODE" included).
std::string group_of(std::optional<std::string_view> symbology);

// One back end as decode sees it: its label, whether this build has it, the groups that call it
// and the reading itself (which must not throw).
struct Backend {
  std::string label;
  bool available = false;
  std::vector<std::string> groups;
  std::function<std::vector<DecodedCode>(const cv::Mat&)> read;
};

// The four back ends in their fixed order, `available` when their library is built in.
const std::vector<Backend>& builtin_backends();

// What one back end decodes here: of its groups, those whose probe symbol it read and those it
// did not (all of them when its library is not built in).
struct Capability {
  std::string label;
  bool built = false;
  std::vector<std::string> decodes;
  std::vector<std::string> cannot;
};

// Each built-in back end tried once (the first call; later calls return the same answer).
const std::vector<Capability>& probed_capabilities();

// probed_capabilities() with the back ends switched off by set_disabled_backends counted as
// decoding nothing.
std::vector<Capability> capabilities();

// The built-in back ends as decode runs them: each with only the groups it decodes here, and
// unavailable when that leaves none.
std::vector<Backend> usable_backends();

// Test seam: the back ends named (labels) count as decoding nothing until the next call;
// returns the previous set. Takes effect for calls that start afterwards.
std::set<std::string> set_disabled_backends(const std::set<std::string>& labels);

// decode over an explicit list of back ends (the seam the tests use to see which ran).
std::vector<DecodedCode> decode_with(const cv::Mat& image, const std::optional<std::set<std::string>>& selection,
                                     const std::vector<Backend>& backends);

}  // namespace detail
}  // namespace ostra::barcode
