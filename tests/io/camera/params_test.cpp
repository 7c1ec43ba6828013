#include "ostra/io/params.h"

#include <cmath>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"

namespace ostra::io {
namespace {

TEST(Params, ToIntAcceptsNumbersAndWholeNumberTexts) {
  struct Case { Json in; long long want; };
  const Case cases[] = {
      {7, 7}, {-3, -3}, {2.9, 2}, {-2.9, -2}, {true, 1}, {false, 0},
      {" 2 ", 2}, {"-7", -7}, {"+3", 3}, {"0250", 250},
  };
  for (const auto& c : cases) EXPECT_EQ(to_int(c.in), c.want) << c.in.dump();
}

TEST(Params, ToIntRefusesWhatIsNoWholeNumber) {
  for (const Json& bad : {Json("1.5"), Json(""), Json("abc"), Json("- 1"), Json(NAN),
                          Json("99999999999999999999")}) {
    EXPECT_THROW(to_int(bad), ValueError) << bad.dump();
  }
  for (const Json& bad : {Json(nullptr), Json::array({1}), Json::object()}) {
    EXPECT_THROW(to_int(bad), TypeError) << bad.dump();
  }
  try {
    to_int("x", "poll_ms");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "setting 'poll_ms' must be a whole number, got 'x'");
  }
}

TEST(Params, ToFloatAcceptsNumbersAndNumericTexts) {
  struct Case { Json in; double want; };
  const Case cases[] = {{250, 250.0}, {0.5, 0.5}, {"250", 250.0}, {" 1e3 ", 1000.0}, {"-.5", -0.5},
                        {true, 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(to_float(c.in), c.want) << c.in.dump();
  EXPECT_TRUE(std::isinf(to_float("inf")));
  EXPECT_TRUE(std::isnan(to_float("NaN")));
  EXPECT_THROW(to_float("0x10"), ValueError);
  EXPECT_THROW(to_float("fast"), ValueError);
  EXPECT_THROW(to_float(""), ValueError);
  EXPECT_THROW(to_float(nullptr), TypeError);
}

TEST(Params, TruthinessAndTextForm) {
  for (const Json& f : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_FALSE(truthy(f)) << f.dump();
  }
  for (const Json& t : {Json(true), Json(1), Json(-0.5), Json("false"), Json("0"), Json::array({0})}) {
    EXPECT_TRUE(truthy(t)) << t.dump();
  }
  struct Case { Json in; const char* text; const char* word; };
  const Case cases[] = {
      {"Delete", "Delete", "delete"}, {nullptr, "None", "none"}, {true, "True", "true"},
      {3, "3", "3"}, {1.0, "1.0", "1.0"}, {Json::array({"a", 1}), "['a', 1]", "['a', 1]"},
      {" FFMPEG ", " FFMPEG ", " ffmpeg "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.in), c.text);
    EXPECT_EQ(to_word(c.in), c.word);
  }
}

TEST(Params, ParamMapReadsLiveValuesAndConvertsPresentNulls) {
  ParamMap p(Json{{"stable_ms", "300"}, {"loop", 0}, {"timeout_s", nullptr}});
  EXPECT_EQ(p.get_int("stable_ms", 1), 300);
  EXPECT_FALSE(p.get_bool("loop", true));
  EXPECT_TRUE(p.get_bool("missing", true));
  EXPECT_THROW(p.get_float("timeout_s", 5.0), TypeError);  // present null is not "missing"
  EXPECT_EQ(p.get_word("after", "Move"), "move");
  p.set("after", "Delete");
  EXPECT_EQ(p.get_word("after", "move"), "delete");
  EXPECT_TRUE(p.contains("after"));
  p.erase("after");
  p.erase("after");
  EXPECT_FALSE(p.contains("after"));
  EXPECT_EQ(ParamMap().snapshot(), Json::object());
  EXPECT_THROW(ParamMap(Json::array()), TypeError);
}

}  // namespace
}  // namespace ostra::io
