/*
 * Checks the core value types separately: verdict text, the error result, the waitable event and
 * the text of nested errors.
 */
#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "ostra/core/event.h"
#include "ostra/schemas/common.h"

#include <thread>

namespace ostra {
namespace {

TEST(Verdict, TextValueIsItsName) {
  for (Verdict v : {Verdict::OK, Verdict::NG, Verdict::ERROR})
    EXPECT_EQ(verdict_from_string(to_string(v)), v);
  // Names match case-sensitively: the lower-case form of a valid name throws instead of giving OK.
  EXPECT_THROW(verdict_from_string("ok"), ValueError);
}

TEST(InspectionResult, ErrorCarriesModuleAndMessage) {
  auto r = InspectionResult::error("crane", "model file missing");
  EXPECT_EQ(r.verdict, Verdict::ERROR);
  EXPECT_EQ(r.module, "crane");
  EXPECT_EQ(r.details["error"], "model file missing");
  EXPECT_EQ(r.score, 0.0);
  EXPECT_FALSE(r.overlay);
  EXPECT_TRUE(r.frame_id.is_null());
}

TEST(Event, SetWakesAWaiterAndTimeoutsEnd) {
  Event e;
  EXPECT_FALSE(e.wait(0.01));
  // A negative timeout counts as already over; it must not block forever.
  EXPECT_FALSE(e.wait(-1.0));
  std::thread t([&] { e.set(); });
  // The thread may call set() before or after this wait starts. Both give true, because the event
  // stays set until clear(); 10 s is only the upper bound.
  EXPECT_TRUE(e.wait(10.0));
  t.join();
  e.clear();
  EXPECT_FALSE(e.is_set());
}

TEST(Errors, NestedCausesAreDescribed) {
  try {
    try {
      throw ValueError("inner");
    } catch (...) {
      std::throw_with_nested(RuntimeError("outer"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "outer: inner");
  }
  // An outer message that already quotes its cause shows it once.
  try {
    try {
      throw ValueError("inner");
    } catch (const std::exception& inner) {
      std::throw_with_nested(RuntimeError(std::string("outer: ") + inner.what()));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "outer: inner");
  }
}

}  // namespace
}  // namespace ostra
