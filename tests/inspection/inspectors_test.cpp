// The object_detect, barcode, count and color inspectors on generated images: the D-FINE
// stand-ins of tools/make_test_models.py --dfine (model (a): scores are the R, G, B plane means
// of the image, labels person, bicycle, car), codes from OpenCV's and libdmtx's encoders, dark
// discs on a light tray, colour patches. Then the settings as the inspection service hands them
// over from product.json.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "ostra/core/errors.h"
#include "ostra/inspection/detect/dfine_engine.h"
#include "ostra/inspection/inspectors/barcode_inspector.h"
#include "ostra/inspection/inspectors/color_inspector.h"
#include "ostra/inspection/inspectors/count_inspector.h"
#include "ostra/inspection/inspectors/object_detect_inspector.h"
#include "ostra/inspection/modules/barcode/decoder.h"
#include "ostra/inspection/modules/color/analyzer.h"
#include "ostra/inspection/registry.h"
#include "ostra/inspection/runner_probes.h"
#include "ostra/inspection/service.h"
#include "ostra/utils/base64.h"
#include "support/codes.h"
#include "support/support.h"
#include "support/test_models.h"
#include "fixtures.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;

// The detector stand-ins in the weights folder "detect", once per process (runners are cached
// per process, so the folder must stay). Joins a weights root another test set up already.
bool have_models() {
  // The lambda runs at the first call and its answer is kept for the process, a failure included:
  // after one failed generation each later NEED_MODELS test skips without trying again.
  static const bool ok = [] {
    if (!test::debian_python("numpy,onnx")) return false;
    const char* root = std::getenv("OSTRA_WEIGHTS_DIR");
    // Static, so the folder outlives the lambda. It is filled only when no root was given, since
    // emplace() sits in the false branch of the conditional below; a root that another test set up
    // is never deleted from here.
    static std::optional<test::TempDir> kept;  // removed only as the process ends
    // An empty OSTRA_WEIGHTS_DIR counts as unset: without the *root test the models would go to a
    // "detect" folder relative to the working directory.
    fs::path weights = root && *root ? fs::path(root) : kept.emplace().path() / "weights";
    fs::create_directories(weights / "detect");
    if (!test::generate_models(weights / "detect", "--dfine")) return false;
    // Set after generation succeeded, so a failed run does not leave the variable pointing at a
    // folder without models. With a root already given this writes the same path back.
    setenv("OSTRA_WEIGHTS_DIR", weights.c_str(), 1);
    return true;
  }();
  return ok;
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test body would run on. Use it directly in a test body, before the
// first use of a detector.
#define NEED_MODELS() \
  if (!have_models()) GTEST_SKIP() << "needs /usr/bin/python3 with numpy and onnx (python3-onnx)"

// The colour is in OpenCV's blue, green, red order, so {10, 10, 250} is red. Rows come before
// columns: the default patch is 160 wide and 120 high.
cv::Mat patch(cv::Scalar bgr, int rows = 120, int cols = 160) { return cv::Mat(rows, cols, CV_8UC3, bgr); }

// Gives "" when the result carries no error, so a search for a message part fails as a plain
// expectation and prints the text instead of throwing on an absent key.
std::string error_of(const InspectionResult& r) {
  return r.details.contains("error") ? r.details["error"].get<std::string>() : std::string();
}

// The ValueError message of `check_settings`, "" when it accepts.
std::string refusal(BaseInspector& inspector, const Json& settings) {
  // Only ValueError counts as a refusal. An exception of another type passes through and fails the
  // test, which keeps a wrong error type from looking like a proper message.
  try {
    inspector.check_settings(settings);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// One refused settings object and the key its message has to blame. With several keys in the
// object, `key` says which of them is held at fault.
struct BadSetting {
  Json settings;
  const char* key;
};

// Sends each case down three paths: check_settings must name the key, teach must throw ValueError,
// and inspect_with must return an ERROR verdict without throwing. The image and the null state are
// the same for each case.
void expect_refused(BaseInspector& inspector, const std::vector<BadSetting>& cases) {
  for (const BadSetting& c : cases) {
    const std::string msg = refusal(inspector, c.settings);
    // The key is searched for with its quotes, as in "setting 'iou'", so a message that blames
    // another key fails. An accepted setting gives "" and fails here too.
    EXPECT_NE(msg.find(std::string("setting '") + c.key + "'"), std::string::npos) << c.settings.dump() << ": " << msg;
    // The same settings at teach time are the same refusal; at inspection an ERROR result.
    EXPECT_THROW(inspector.teach({patch(cv::Scalar::all(255))}, c.settings), ValueError) << c.settings.dump();
    EXPECT_EQ(inspector.inspect_with(patch(cv::Scalar::all(255)), nullptr, c.settings).verdict, Verdict::ERROR);
  }
}

// ---- object_detect ----

TEST(ObjectDetectInspector, CountWithinMinAndMaxOfTheWantedClasses) {
  NEED_MODELS();
  object_detect::ObjectDetectInspector od;
  // Scores are plane means over 255. Red gives person 0.98 and two scores of 0.04, hence one
  // detection at the default conf; white gives three scores of 1.0; black gives three of 0.
  const cv::Mat red = patch({10, 10, 250}), white = patch(cv::Scalar::all(255)), black = patch(cv::Scalar::all(0));
  struct Case {
    const char* what;
    const cv::Mat* image;
    Json settings;
    Verdict verdict;
    int count;
  };
  // Both limits are inclusive: three detections pass max_count 3 and fail max_count 2. The classes
  // filter comes before the count, so white with car and bicycle wanted counts 2, and with dog
  // wanted counts 0, which passes only once min_count is 0.
  const Case cases[] = {
      {"defaults: one person", &red, Json::object(), Verdict::OK, 1},
      {"nothing found is below min_count", &black, Json::object(), Verdict::NG, 0},
      {"above max_count", &white, {{"max_count", 2}}, Verdict::NG, 3},
      {"at max_count", &white, {{"max_count", 3}}, Verdict::OK, 3},
      {"below min_count", &red, {{"min_count", 2}}, Verdict::NG, 1},
      {"classes filter", &white, {{"classes", {"car", "bicycle"}}}, Verdict::OK, 2},
      {"class absent", &white, {{"classes", {"dog"}}}, Verdict::NG, 0},
      {"none wanted and none found", &white, {{"classes", {"dog"}}, {"min_count", 0}}, Verdict::OK, 0},
      {"empty classes count all", &white, {{"classes", Json::array()}}, Verdict::OK, 3},
      {"conf above every score", &white, {{"conf", 1.5}}, Verdict::NG, 0},
      {"a named model", &red, {{"model", "dfine_a.onnx"}, {"device", "cpu"}}, Verdict::OK, 1},
  };
  for (const Case& c : cases) {
    // The last argument turns the overlay off, which the final expectation of the loop checks.
    const InspectionResult r = od.inspect_with(*c.image, nullptr, c.settings, false);
    EXPECT_EQ(r.verdict, c.verdict) << c.what << " " << r.details.dump();
    EXPECT_EQ(r.score, c.count) << c.what;
    // The reported threshold is min_count even where max_count decides: white with max_count 2 is
    // NG with score 3 and threshold 1.
    EXPECT_EQ(r.threshold, c.settings.value("min_count", 1)) << c.what;
    EXPECT_EQ(r.details["count"], c.count) << c.what;
    EXPECT_EQ(r.module, "object_detect");
    EXPECT_FALSE(r.overlay) << c.what;
  }
}

TEST(ObjectDetectInspector, DetailsAndOverlayOfTheCountedDetections) {
  NEED_MODELS();
  object_detect::ObjectDetectInspector od;
  const cv::Mat img = patch({10, 100, 250}, 200, 320);  // person 0.98, bicycle 0.39, car 0.04
  const InspectionResult r = od.inspect(img, nullptr);
  ASSERT_EQ(r.verdict, Verdict::OK) << r.details.dump();
  const Json& dets = r.details["detections"];
  // The third score, 10 / 255 = 0.04, falls below the default conf, while the second, 100 / 255 =
  // 0.39, stays above it. ASSERT, because the lines below index both entries.
  ASSERT_EQ(dets.size(), 2u);
  EXPECT_EQ(dets[0]["cls_name"], "person");
  EXPECT_EQ(dets[1]["cls_name"], "bicycle");
  // Boxes are in pixels of the input, x before y: 320 columns by 200 rows. The second box differs
  // by one pixel at its top-left corner, an overlap of about 0.99, yet both detections stay: a box
  // of one class does not suppress that of another.
  EXPECT_EQ(dets[0]["xyxy"], Json({0, 0, 320, 200}));
  EXPECT_EQ(dets[1]["xyxy"], Json({1, 1, 320, 200}));
  const double conf = dets[0]["conf"].get<double>();
  EXPECT_NEAR(conf, 250 / 255.0, 1e-3);
  // Rounding a value that already has four decimals gives the same double again, so an exact
  // comparison is right here: 250 / 255 is reported as 0.9804.
  EXPECT_EQ(conf, std::round(conf * 1e4) / 1e4);  // four decimals
  ASSERT_TRUE(r.overlay);
  const auto png = utils::base64_decode(*r.overlay);
  ASSERT_TRUE(png);
  const cv::Mat drawn = cv::imdecode(*png, cv::IMREAD_COLOR);
  EXPECT_EQ(drawn.size(), img.size());
  // NORM_INF is the largest difference of a single channel, so one changed pixel is enough. The
  // size check comes first because cv::norm needs two images of equal size.
  EXPECT_GT(cv::norm(drawn, img, cv::NORM_INF), 0.0);  // boxes and tag were drawn

  EXPECT_EQ(od.teach({}, {{"min_count", 2}}).threshold, 2.0);  // nothing to learn, no images needed
  // Calibration hands back the threshold it was given. 7 differs from the default min_count of 1,
  // so a threshold worked out afresh would show.
  ModelState s;
  s.threshold = 7;
  EXPECT_EQ(od.calibrate_threshold(s, {}, {}).threshold, 7.0);
}

TEST(ObjectDetectInspector, DetectorFailuresAreErrorResults) {
  NEED_MODELS();
  object_detect::ObjectDetectInspector od;
  struct Case {
    const char* model;
    const char* message_part;
  };
  // Each case names a model file and a piece of the message it must lead to. absent.onnx stands
  // twice because two separate pieces of its message are checked: what is missing and how to get
  // it.
  const Case cases[] = {
      {"dfine_e.onnx", "detect inference failed: query 0: box value nan cannot be cast to an integer"},
      {"../dfine_a.onnx", "is not a plain file name"},
      {"absent.onnx", "'detect' weights not found: absent.onnx"},
      // The manifest knows no checksum for it: the fix is the import, not a download.
      {"absent.onnx", "fix: ostra models import <folder> --module detect\n"},
  };
  for (const Case& c : cases) {
    const InspectionResult r = od.inspect_with(patch(cv::Scalar::all(255)), nullptr, {{"model", c.model}, {"conf", 0.5}});
    EXPECT_EQ(r.verdict, Verdict::ERROR) << c.model;
    EXPECT_NE(error_of(r).find(c.message_part), std::string::npos) << c.model << ": " << error_of(r);
  }
}

TEST(ObjectDetectInspector, BadSettingsNameTheirKey) {
  object_detect::ObjectDetectInspector od;
  expect_refused(od, {{{{"conf", "high"}}, "conf"},
                      {{{"iou", true}}, "iou"},
                      {{{"min_count", -1}}, "min_count"},
                      {{{"min_count", 1.5}}, "min_count"},
                      {{{"min_count", 2}, {"max_count", 1}}, "max_count"},
                      {{{"classes", "person"}}, "classes"},
                      {{{"model", ""}}, "model"},
                      {{{"device", 0}}, "device"}});
  // A whole number written as 2.0 is accepted as a count, while 1.5 is refused above. A null
  // max_count is accepted as well.
  EXPECT_EQ(refusal(od, {{"min_count", 2.0}, {"max_count", nullptr}}), "");
  // A misspelt key is named, not ignored: the module would run on its default unseen.
  EXPECT_EQ(refusal(od, {{"min_count", 2.0}, {"max_cuont", 3}}),
            "object_detect: unknown setting 'max_cuont' (known: classes, min_count, max_count, conf, iou, model, "
            "device)");
}

// ---- barcode ----

cv::Mat bgr(const cv::Mat& grey) {
  // The encoders' images have one channel; repeating it three times gives the CV_8UC3 type of
  // patch(), which pasting onto a canvas relies on.
  cv::Mat out;
  cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
  return out;
}

TEST(BarcodeInspector, CodesCountedAndExpectedTextsRequired) {
  barcode::BarcodeInspector bc;
  const cv::Mat qr = bgr(test::make_qr("LOT-1"));
  const cv::Mat blank = patch(cv::Scalar::all(255));
  // The expected scores are built from this number instead of a fixed 1, because the same code is
  // listed once for each back end that reads it. With two readers, read is 2 and the "too few
  // codes" case asks for 3.
  const int read = static_cast<int>(barcode::decode(qr).size());  // one record per back end that reads QR
  if (read == 0) GTEST_SKIP() << "no QR back end in this build: " << testing::PrintToString(barcode::available_backends());
  for (const std::string& g : barcode::groups())  // else a shortfall is an ERROR, not NG
    if (barcode::readers_of(g).empty()) GTEST_SKIP() << "nothing here reads " << g;
  struct Case {
    const char* what;
    const cv::Mat* image;
    Json settings;
    Verdict verdict;
    int score;
    Json missing;
  };
  // The number of codes and the expected texts are judged separately: with LOT-2 missing the
  // verdict is NG although the score reaches the minimum of 1. Group names are accepted with
  // surrounding blanks and in capitals, as " QR " shows.
  const Case cases[] = {
      {"defaults", &qr, Json::object(), Verdict::OK, read, Json::array()},
      {"expected text read", &qr, {{"expected", {"LOT-1"}}}, Verdict::OK, read, Json::array()},
      {"expected text missing", &qr, {{"expected", {"LOT-1", "LOT-2"}}}, Verdict::NG, read, {"LOT-2"}},
      {"too few codes", &qr, {{"min_codes", read + 1}}, Verdict::NG, read, Json::array()},
      {"nothing read", &blank, Json::object(), Verdict::NG, 0, Json::array()},
      {"nothing needed", &blank, {{"min_codes", 0}}, Verdict::OK, 0, Json::array()},
      {"group left out", &qr, {{"groups", {"datamatrix"}}}, Verdict::NG, 0, Json::array()},
      {"group named", &qr, {{"groups", {" QR "}}}, Verdict::OK, read, Json::array()},
  };
  for (const Case& c : cases) {
    const InspectionResult r = bc.inspect_with(*c.image, nullptr, c.settings);
    EXPECT_EQ(r.verdict, c.verdict) << c.what << " " << r.details.dump();
    EXPECT_EQ(r.score, c.score) << c.what;
    EXPECT_EQ(r.threshold, c.settings.value("min_codes", 1)) << c.what;
    EXPECT_EQ(r.details["missing"], c.missing) << c.what;
    EXPECT_EQ(r.details["codes"].size(), static_cast<std::size_t>(c.score)) << c.what;
    EXPECT_FALSE(r.overlay) << c.what;
  }
  // Copied into a Json value, not bound by reference: the result it is taken from is a temporary
  // that is gone after this statement.
  const Json first = bc.inspect(qr, nullptr).details["codes"][0];
  EXPECT_EQ(first["text"], "LOT-1");
  EXPECT_EQ(first.size(), 3u) << first.dump();  // text, symbology, backend
}

// A product whose codes nothing here can read gets ERROR saying so, never NG: what would be a
// missing code may be one that cannot be read.
TEST(BarcodeInspector, CodesNothingHereReadsAreErrorsNeverNg) {
  barcode::BarcodeInspector bc;
  // Replaces the set of disabled back ends and returns the one before it. The set outlasts this
  // test, so it has to be put back or later barcode tests would run without zbar.
  const auto old = barcode::detail::set_disabled_backends({"zbar"});
  struct Restore {
    std::set<std::string> old;
    // Done in a destructor so that the early return of GTEST_SKIP below restores the set too.
    ~Restore() { barcode::detail::set_disabled_backends(old); }
  } restore{old};
  if (!barcode::readers_of("qr").empty()) GTEST_SKIP() << "OpenCV decodes QR codes in this build";
  const cv::Mat qr = bgr(test::make_qr("LOT-1"));
  const cv::Mat blank = patch(cv::Scalar::all(255));
  // With only the unreadable group chosen, even min_codes 0 gives ERROR. With the default groups
  // it is the shortfall that does: nothing is read, the default minimum is 1, and the missing code
  // may be the QR code.
  for (const Json& settings : {Json{{"groups", {"qr"}}}, Json{{"groups", {"qr"}}, {"min_codes", 0}}, Json::object()}) {
    const InspectionResult r = bc.inspect_with(qr, nullptr, settings);
    EXPECT_EQ(r.verdict, Verdict::ERROR) << settings.dump();
    EXPECT_NE(r.details["error"].get<std::string>().find("no back-end here can read QR codes"), std::string::npos)
        << r.details.dump();
  }
  // Enough read of the groups that can be read: the part passes.
  EXPECT_EQ(bc.inspect_with(blank, nullptr, {{"min_codes", 0}}).verdict, Verdict::OK);
  // Runs where a back end other than zbar reads linear codes. The encoder takes twelve digits and
  // the text read has thirteen: the weighted sum of 590123412345 is 17 + 3 x 22 = 83, so the check
  // digit is 7. The qr group stays unreadable, but the expected text was found and one code meets
  // the minimum, so the part passes.
  if (!barcode::readers_of("1d").empty()) {
    const cv::Mat ean = bgr(test::make_ean13("590123412345"));
    EXPECT_EQ(bc.inspect_with(ean, nullptr, {{"groups", {"qr", "1d"}}, {"expected", {"5901234123457"}}}).verdict,
              Verdict::OK);
  }
}

#if OSTRA_HAVE_LIBDMTX
TEST(BarcodeInspector, DataMatrixGroupAlone) {
  barcode::BarcodeInspector bc;
  // 400 rows by 700 columns, which leaves room for the two codes side by side: the second starts
  // at column 420.
  cv::Mat canvas = patch(cv::Scalar::all(255), 400, 700);
  test::paste(canvas, bgr(test::make_qr("QR-9")), 20, 20);
  test::paste(canvas, bgr(test::make_datamatrix("DM-7")), 420, 40);
  const InspectionResult r = bc.inspect_with(canvas, nullptr, {{"groups", {"datamatrix"}}, {"expected", {"DM-7"}}});
  EXPECT_EQ(r.verdict, Verdict::OK) << r.details.dump();
  ASSERT_EQ(r.details["codes"].size(), 1u);
  EXPECT_EQ(r.details["codes"][0]["backend"], "libdmtx");
  // QR-9 is on the canvas, but its group is not chosen, so its text counts as missing. The verdict
  // is NG and not ERROR because the chosen group does have a reader.
  EXPECT_EQ(bc.inspect_with(canvas, nullptr, {{"groups", {"datamatrix"}}, {"expected", {"QR-9"}}}).verdict,
            Verdict::NG);
}
#endif

TEST(BarcodeInspector, BadSettingsNameTheirKey) {
  barcode::BarcodeInspector bc;
  // A bare string is refused where a list is wanted, an unknown group name is refused rather than
  // skipped, and expected texts must be strings.
  expect_refused(bc, {{{{"groups", "qr"}}, "groups"},
                      {{{"groups", {"qrr"}}}, "groups"},
                      {{{"min_codes", -2}}, "min_codes"},
                      {{{"expected", {1}}}, "expected"}});
  EXPECT_EQ(bc.teach({}, {{"min_codes", 2}}).threshold, 2.0);
}

// ---- count ----

// A light tray with `n` dark discs in a row.
cv::Mat tray(int n) {
  cv::Mat img = patch(cv::Scalar::all(230), 120, 400);
  // Centres are 70 apart with radius 18, leaving 34 pixels between discs so that they do not
  // merge. Up to five fit whole: the fifth ends at 40 + 280 + 18 = 338, while a sixth would reach
  // 408 and be cut off at column 400.
  for (int i = 0; i < n; ++i) cv::circle(img, {40 + 70 * i, 60}, 18, cv::Scalar::all(30), cv::FILLED);
  return img;
}

TEST(CountInspector, TeachLearnsTheCountOnlyWhenEveryGoodImageAgrees) {
  count::CountInspector ci;
  const ModelState learned = ci.teach({tray(3), tray(3)}, Json::object());
  EXPECT_EQ(learned.params["expected_count"], 3);
  EXPECT_EQ(learned.threshold, 3.0);
  // Written out instead of EXPECT_THROW because the text matters: it lists each differing count
  // once, so 3, 4, 3 becomes [3, 4]. FAIL covers the case in which nothing is thrown.
  try {
    ci.teach({tray(3), tray(4), tray(3)}, Json::object());
    FAIL() << "disagreeing counts were accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "good images give different counts: [3, 4]; set expected_count");
  }
  // Neither images nor an expected_count: there is nothing to take a count from, so teaching is
  // refused.
  EXPECT_THROW(ci.teach({}, Json::object()), ValueError);
  const ModelState given = ci.teach({}, {{"expected_count", 5}});  // nothing to learn
  // A count given as a setting is not written into the learned parameters; it shows up only as the
  // threshold.
  EXPECT_FALSE(given.params.contains("expected_count"));
  EXPECT_EQ(given.threshold, 5.0);
}

TEST(CountInspector, NgWhenTheCountLeavesTheTolerance) {
  count::CountInspector ci;
  const ModelState learned = ci.teach({tray(3)}, Json::object());
  struct Case {
    int discs;
    const ModelState* state;
    Json settings;
    Verdict verdict;
    double threshold;
  };
  // The tolerance is inclusive and works both ways: 4 discs against 3 pass with tolerance 1, 5 do
  // not, and with no tolerance set both 2 and 4 are NG. The reported threshold is the expected
  // count itself, not the count plus the tolerance.
  const Case cases[] = {
      {3, &learned, Json::object(), Verdict::OK, 3},
      {4, &learned, Json::object(), Verdict::NG, 3},
      {2, &learned, Json::object(), Verdict::NG, 3},
      {4, &learned, {{"tolerance", 1}}, Verdict::OK, 3},
      {5, &learned, {{"tolerance", 1}}, Verdict::NG, 3},
      {4, &learned, {{"expected_count", 4}}, Verdict::OK, 4},  // the setting wins over the learned count
      {4, nullptr, {{"expected_count", 4}}, Verdict::OK, 4},
  };
  for (const Case& c : cases) {
    const InspectionResult r = ci.inspect_with(tray(c.discs), c.state, c.settings);
    EXPECT_EQ(r.verdict, c.verdict) << c.discs << " " << c.settings.dump();
    EXPECT_EQ(r.score, c.discs);
    EXPECT_EQ(r.threshold, c.threshold);
    EXPECT_EQ(r.details["count"], c.discs);
  }
  // No state and no expected_count: the result must be an ERROR whose text mentions teaching, not
  // a verdict against some default count.
  const InspectionResult untaught = ci.inspect(tray(3), nullptr);
  EXPECT_EQ(untaught.verdict, Verdict::ERROR);
  EXPECT_NE(error_of(untaught).find("teach"), std::string::npos) << error_of(untaught);
  // A count library failure is an ERROR result too.
  EXPECT_EQ(ci.inspect_with(cv::Mat(4, 4, CV_8UC2), nullptr, {{"expected_count", 1}}).verdict, Verdict::ERROR);
}

TEST(CountInspector, BadSettingsNameTheirKey) {
  count::CountInspector ci;
  expect_refused(ci, {{{{"polarity", "lihgt"}}, "polarity"},
                      {{{"min_area_frac", 0.6}}, "min_area_frac"},
                      {{{"max_area_frac", 0.0001}}, "max_area_frac"},
                      {{{"tolerance", -1}}, "tolerance"},
                      {{{"expected_count", "3"}}, "expected_count"}});
  // The polarity is accepted in capitals, and the two area limits are accepted together when the
  // lower one is below the upper.
  EXPECT_EQ(refusal(ci, {{"polarity", "DARK"}, {"min_area_frac", 0.01}, {"max_area_frac", 0.2}}), "");
}

// ---- color ----

TEST(ColorInspector, TeachLearnsTheMeanReference) {
  color::ColorInspector co;
  const cv::Mat a = patch({40, 120, 200}), b = patch({50, 130, 190});
  const ModelState s = co.teach({a, b}, Json::object());
  const color::Lab la = color::mean_lab(a), lb = color::mean_lab(b);
  ASSERT_EQ(s.params["reference_lab"].size(), 3u);
  // The cast makes the sum a double sum. Added as floats, the two values could be rounded before
  // the halving and miss the closeness that EXPECT_DOUBLE_EQ asks for.
  for (int k = 0; k < 3; ++k)
    EXPECT_DOUBLE_EQ(s.params["reference_lab"][k].get<double>(), (static_cast<double>(la[k]) + lb[k]) / 2) << k;
  // Without a max_delta_e setting the threshold is its default of 5, whatever the images were.
  EXPECT_EQ(s.threshold, 5.0);
  EXPECT_THROW(co.teach({}, Json::object()), ValueError);
  EXPECT_FALSE(co.teach({}, {{"reference_lab", {50, 0, 0}}}).params.contains("reference_lab"));
}

TEST(ColorInspector, NgOnlyAboveMaxDeltaE) {
  color::ColorInspector co;
  const cv::Mat img = patch({40, 120, 200});
  const color::Lab lab = color::mean_lab(img);
  // Offsets of 3 and -4 in two of the three Lab components give a distance of sqrt(9 + 16) = 5.
  const std::array<float, 3> ref{lab[0] + 3.0f, lab[1] - 4.0f, lab[2]};
  // Taken from the same float values the inspector will get, so the limit cases below sit exactly
  // on the distance and not on a nominal 5 that float rounding may miss.
  const double de = color::delta_e(lab, ref);
  ASSERT_NEAR(de, 5.0, 1e-4);
  const Json ref_json = {ref[0], ref[1], ref[2]};
  struct Case {
    double max_delta_e;
    Verdict verdict;
  };
  // A distance equal to the limit is OK; nextafter gives the next smaller double, the tightest
  // limit that must already be NG.
  const Case cases[] = {{de, Verdict::OK}, {std::nextafter(de, 0.0), Verdict::NG}, {10.0, Verdict::OK}, {0.0, Verdict::NG}};
  for (const Case& c : cases) {
    const InspectionResult r = co.inspect_with(img, nullptr, {{"reference_lab", ref_json}, {"max_delta_e", c.max_delta_e}});
    EXPECT_EQ(r.verdict, c.verdict) << "max_delta_e " << c.max_delta_e;
    EXPECT_EQ(r.threshold, c.max_delta_e);
    // The score is reported with four decimals, so de is rounded by the same expression before the
    // exact comparison.
    EXPECT_EQ(r.score, std::round(de * 1e4) / 1e4);
  }
  const InspectionResult r = co.inspect_with(img, nullptr, {{"reference_lab", ref_json}});
  EXPECT_EQ(r.details["lab"][0], std::round(lab[0] * 100.0) / 100.0);
  EXPECT_EQ(r.details["reference_lab"].size(), 3u);

  // A learned reference, and the setting that wins over it.
  const ModelState taught = co.teach({img}, Json::object());
  EXPECT_EQ(co.inspect(img, &taught).score, 0.0);
  // Against the learned reference the distance is 0 and the part would pass; NG at a limit of 1
  // shows that the distance of 5 to the reference in the settings was used.
  EXPECT_EQ(co.inspect_with(img, &taught, {{"reference_lab", ref_json}, {"max_delta_e", 1}}).verdict, Verdict::NG);
  const InspectionResult untaught = co.inspect(img, nullptr);
  EXPECT_EQ(untaught.verdict, Verdict::ERROR);
  EXPECT_NE(error_of(untaught).find("teach"), std::string::npos) << error_of(untaught);
}

TEST(ColorInspector, BadSettingsNameTheirKey) {
  color::ColorInspector co;
  // The reference must be exactly three numbers, and the limit a number that is not negative; a
  // numeric string such as "5" is not converted.
  expect_refused(co, {{{{"reference_lab", {50, 0}}}, "reference_lab"},
                      {{{"reference_lab", {50, 0, "a"}}}, "reference_lab"},
                      {{{"max_delta_e", -1}}, "max_delta_e"},
                      {{{"max_delta_e", "5"}}, "max_delta_e"}});
}

// ---- through the inspection service ----

class InspectorService : public ::testing::Test {
 protected:
  // The service finds inspectors by the "type" in the product settings, so the built-in modules
  // are registered before the first test of the suite.
  static void SetUpTestSuite() { load_builtin_modules(); }

  // The order of these members matters: the store and the service are built from the folder's
  // path, and as members are destroyed in reverse order, the folder goes last.
  test::TempDir dir;
  std::shared_ptr<management::ProductStore> store = std::make_shared<management::ProductStore>(dir.path());
  InspectionService service{store, dir.path()};

  // Returns a reference into `r`, so the result must stay alive while it is used. Fits the
  // products here, which have one module each.
  static const Json& module_result(const InspectionResult& r) { return r.details.at("modules").at(0); }
};

TEST_F(InspectorService, EditedSettingsCountAtTheNextFrame) {
  // Saving does not refuse the bad tolerance; it surfaces when the settings are used, as an ERROR
  // at inspection and as an exception at teaching.
  store->save("tray", {{"modules", {Json{{"type", "count"}, {"tolerance", "some"}}}}});
  InspectionResult r = service.inspect("tray", tray(3));
  EXPECT_EQ(r.verdict, Verdict::ERROR);
  EXPECT_NE(module_result(r)["details"]["error"].get<std::string>().find("setting 'tolerance'"), std::string::npos)
      << r.details.dump();
  EXPECT_THROW(service.teach("tray"), std::exception);  // refused at teach as well

  store->save("tray", {{"modules", {Json{{"type", "count"}}}}});
  // Teaching through the service takes its images from the product's good folder, so the three
  // trays are written there first.
  for (int i = 0; i < 3; ++i) test::write_png(store->good_dir("tray") / ("g" + std::to_string(i) + ".png"), tray(3));
  service.teach("tray");
  EXPECT_EQ(service.inspect("tray", tray(3)).verdict, Verdict::OK);
  EXPECT_EQ(service.inspect("tray", tray(4)).verdict, Verdict::NG);
  store->save("tray", {{"modules", {Json{{"type", "count"}, {"expected_count", 4}}}}});  // no teaching again
  // The learned state still holds 3. An OK for four discs and a threshold of 4 show that the
  // service took the edited settings from the shared store for this frame.
  r = service.inspect("tray", tray(4));
  EXPECT_EQ(r.verdict, Verdict::OK) << r.details.dump();
  EXPECT_EQ(r.threshold, 4.0);
}

TEST_F(InspectorService, DetectorProbeSlotReadsTheRunnerCache) {
  NEED_MODELS();
  // Called for its side effect: it puts a CPU runner into the cache the probe reads. The returned
  // detector is not needed.
  detect::get_detector("dfine_a.onnx", "cpu");
  const inspection::ProviderProbe probe = inspection::provider_probes()[static_cast<std::size_t>(inspection::ProbeSlot::detector)];
  // The slot may hold no function, so it is tested before the call below.
  ASSERT_TRUE(probe);
  const std::vector<std::string> providers = probe();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
}

}  // namespace
}  // namespace ostra
