// The record sink, the pin-output sink and the sink factory.
#include <gtest/gtest.h>

#include "ostra/core/logging.h"
#include "ostra/io/sink/pin_output.h"
#include "ostra/io/sink/plc_tcp.h"
#include "ostra/io/sink/record_sink.h"
#include "ostra/io/sink_factory.h"

namespace ostra::io {
namespace {

// Exercises result sinks from three sides: what a RecordSink passes to its bound store, which log
// lines a PinOutputSink produces, and what build_sink makes of a JSON config. In the record tests
// the sink takes ownership of the store, so RecordingStore writes each hand-over as a Call into a
// vector that the test keeps. The pin tests read the messages of the "ostra.sink.dio" logger
// through LogCapture instead. Most cases are table rows run against a fresh sink, so no row
// depends on an earlier one.
struct Call {
  Json product_id;
  Verdict verdict;
  bool with_image;
};

// The history store is another library's; this stand-in records what the sink hands over.
class RecordingStore : public ResultStore {
 public:
  explicit RecordingStore(std::vector<Call>& calls) : calls_(calls) {}
  void append(const Json& product_id, const InspectionResult& result,
              const std::optional<cv::Mat>& image, const Json&) override {
    // Only the presence of the image is kept, so these tests say nothing about its pixels.
    calls_.push_back({product_id, result.verdict, image.has_value()});
  }

 private:
  // Refers to the test's own vector, which must outlive the store; the tests declare it before the
  // sink that owns the store, so it is destroyed later.
  std::vector<Call>& calls_;
};

InspectionResult verdict(Verdict v) {
  InspectionResult r;
  r.verdict = v;
  return r;
}

const cv::Mat kFrame(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));

TEST(RecordSink, UnboundDropsSilently) {
  LogCapture cap;
  RecordSink sink;
  sink.send(verdict(Verdict::NG), SinkContext{Json("p"), kFrame});
  EXPECT_TRUE(cap.records().empty());
}

TEST(RecordSink, ProductIdAndImageAsConfigured) {
  struct Case {
    const char* name;
    Json params;
    SinkContext context;
    // Held as Json so that a null product id stays distinct from the text "unknown", which stands
    // for an absent one.
    Json want_product;
    bool want_image;
  } cases[] = {
      {"defaults pass the frame", Json::object(), {Json("p1"), kFrame}, "p1", true},
      {"absent product id is unknown", Json::object(), {std::nullopt, kFrame}, "unknown", true},
      {"present null passes unchanged", Json::object(), {Json(nullptr), std::nullopt}, nullptr, false},
      {"no frame in the context", Json::object(), {Json("p"), std::nullopt}, "p", false},
      {"false keeps the frame back", {{"ng_image_save", false}}, {Json("p"), kFrame}, "p", false},
      {"zero keeps the frame back", {{"ng_image_save", 0}}, {Json("p"), kFrame}, "p", false},
      {"the text false is true", {{"ng_image_save", "false"}}, {Json("p"), kFrame}, "p", true},
  };
  for (const Case& c : cases) {
    std::vector<Call> calls;
    RecordSink sink(c.params);
    sink.bind_store(std::make_unique<RecordingStore>(calls));
    sink.send(verdict(Verdict::OK), c.context);
    // Must be an ASSERT, because the lines below index calls[0].
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].product_id, c.want_product) << c.name;
    EXPECT_EQ(calls[0].with_image, c.want_image) << c.name;
  }
}

TEST(RecordSink, RebindingSwitchesStoresAndNullUnbinds) {
  std::vector<Call> first, second;
  RecordSink sink;
  sink.bind_store(std::make_unique<RecordingStore>(first));
  sink.send(verdict(Verdict::OK), {});
  sink.bind_store(std::make_unique<RecordingStore>(second));
  sink.send(verdict(Verdict::NG), {});
  sink.bind_store(nullptr);
  // With the store unbound this ERROR result goes nowhere, so both vectors still hold one call
  // each.
  sink.send(verdict(Verdict::ERROR), {});
  EXPECT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].verdict, Verdict::NG);
}

// Errors of the store reach the caller unchanged, not as SinkError.
TEST(RecordSink, StoreErrorsPassUnchanged) {
  struct FakeLog {
    void append(const std::string& product_id, const InspectionResult&, const std::optional<cv::Mat>&,
                const Json&) {
      throw ValueError("bad product id: " + product_id);
    }
  } log;
  RecordSink sink;
  sink.bind_store(std::make_unique<ResultLogStore<FakeLog>>(log));
  EXPECT_THROW(sink.send(verdict(Verdict::OK), {Json("../x"), std::nullopt}), ValueError);
  // FakeLog::append takes a string and can throw nothing but ValueError once entered, so a
  // TypeError shows that the number 7 was refused during conversion, before the log was called.
  EXPECT_THROW(sink.send(verdict(Verdict::OK), {Json(7), std::nullopt}), TypeError);
}

TEST(PinOutputSink, WritesOkPinFirstThenNgPin) {
  struct Case {
    Json params;
    Verdict v;
    // Compared as a whole, so order and count matter: 4.9 is cut to pin 4 while ng_pin keeps its
    // default 1, and with both pins set to 2 an OK result writes HIGH, then LOW, leaving LOW last.
    std::vector<std::string> lines;
  } cases[] = {
      {Json::object(), Verdict::OK, {"DIO pin 0 -> HIGH", "DIO pin 1 -> LOW"}},
      {Json::object(), Verdict::NG, {"DIO pin 0 -> LOW", "DIO pin 1 -> HIGH"}},
      {Json::object(), Verdict::ERROR, {"DIO pin 0 -> LOW", "DIO pin 1 -> HIGH"}},
      {{{"ok_pin", "4"}, {"ng_pin", "7"}, {"pulse_ms", 50}}, Verdict::OK, {"DIO pin 4 -> HIGH", "DIO pin 7 -> LOW"}},
      {{{"ok_pin", 4.9}}, Verdict::NG, {"DIO pin 4 -> LOW", "DIO pin 1 -> HIGH"}},
      {{{"ok_pin", 2}, {"ng_pin", 2}}, Verdict::OK, {"DIO pin 2 -> HIGH", "DIO pin 2 -> LOW"}},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    PinOutputSink sink(c.params);
    sink.send(verdict(c.v), {});
    EXPECT_EQ(cap.messages("ostra.sink.dio", spdlog::level::debug), c.lines) << c.params.dump();
  }
}

TEST(PinOutputSink, BadPinFailsBeforeAnyWrite) {
  LogCapture cap;
  // The OK pin is valid here and would be written first, so the empty log below proves that both
  // pins are converted before either write.
  EXPECT_THROW(PinOutputSink(Json{{"ng_pin", "x"}}).send(verdict(Verdict::OK), {}), ValueError);
  EXPECT_THROW(PinOutputSink(Json{{"ok_pin", nullptr}}).send(verdict(Verdict::OK), {}), TypeError);
  EXPECT_TRUE(cap.messages("ostra.sink.dio").empty());
}

TEST(SinkFactory, BuildsEachTypeAndRefusesOthers) {
  auto plc = build_sink(Json{{"type", "plc_tcp"}, {"params", {{"port", 5030}}}});
  ASSERT_NE(dynamic_cast<PlcTcpSink*>(plc.get()), nullptr);
  EXPECT_EQ(dynamic_cast<PlcTcpSink*>(plc.get())->port(), 5030);
  // The temporary sink lives until the end of the full expression, so the cast pointer is still
  // valid when compared.
  EXPECT_NE(dynamic_cast<RecordSink*>(build_sink(Json{{"type", "record"}}).get()), nullptr);
  // Null params count as absent, whereas the text "x" further down is refused.
  EXPECT_NE(dynamic_cast<PinOutputSink*>(build_sink(Json{{"type", "dio"}, {"params", nullptr}}).get()), nullptr);
  try {
    // The params are valid, which leaves the type as the only reason to throw; the catch then
    // checks the exact message, including the order of the known types.
    build_sink(Json{{"type", "mqtt"}, {"params", Json::object()}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown sink type 'mqtt' (known: plc_tcp, record, dio)");
  }
  EXPECT_THROW(build_sink(Json("plc_tcp")), ValueError);
  EXPECT_THROW(build_sink(Json{{"type", "plc_tcp"}, {"params", "x"}}), ValueError);
  // Only the PLC sink has a probe of its own; the others answer the default record.
  const Json expected = {{"ok", false}, {"message", "no connection probe for this sink type"}};
  EXPECT_EQ(build_sink(Json{{"type", "dio"}})->test_connection(), expected);
  EXPECT_EQ(build_sink(Json{{"type", "record"}})->test_connection(), expected);
}

}  // namespace
}  // namespace ostra::io
