// Triggers refused because no run was active, through the routes on a real server: counted in the
// run status across an engine replaced by a new artifacts root, alarmed once they keep coming,
// and a start clears the alarm and the count since the last run.
#include <gtest/gtest.h>

#include "engine/routes_fixture.h"
#include "ostra/app_services.h"

namespace ostra::api {
namespace {

using TriggersWithoutRunRoutes = test::RoutesFixture;

Json alarms_of_kind(const Json& status, const std::string& kind) {
  Json out = Json::array();
  for (const auto& a : status["alarms"])
    if (a["kind"] == kind) out.push_back(a);
  return out;
}

TEST_F(TriggersWithoutRunRoutes, CountedAcrossAnEngineReplacedAlarmedWhenTheyKeepComingClearedByAStart) {
  serve();
  Json s = call("GET", "/api/runtime/status").second;
  EXPECT_EQ(s["triggers_without_run"],
            (Json{{"total", 0}, {"since_last_run", 0}, {"first_at", nullptr}, {"last_at", nullptr}}));
  for (int i = 0; i < 2; ++i) {
    const auto [st, body] = call("POST", "/runtime/trigger", "{}");
    EXPECT_EQ(st, 409) << body.dump();
    EXPECT_EQ(body["detail"], "no run is active - start a run first");
  }
  s = call("GET", "/runtime/status").second;
  EXPECT_EQ(s["triggers_without_run"]["since_last_run"], 2);
  EXPECT_TRUE(alarms_of_kind(s, "triggers_without_run").empty()) << s["alarms"];  // two are no alarm yet

  // A new artifacts root builds a new engine: the count is the server's, not the engine's.
  const auto before = ctx.engine();
  ctx.update_artifacts_dir((line.dir / "elsewhere").string());
  ctx.update_artifacts_dir(line.root.string());
  ASSERT_NE(ctx.engine(), before);
  EXPECT_EQ(call("POST", "/api/runtime/trigger", "{}").first, 409);
  s = call("GET", "/runtime/status").second;
  const Json t = s["triggers_without_run"];
  EXPECT_EQ(t["total"], 3);
  EXPECT_EQ(t["since_last_run"], 3);
  EXPECT_LE(t["first_at"].get<double>(), t["last_at"].get<double>());
  Json alarm = alarms_of_kind(s, "triggers_without_run");
  ASSERT_EQ(alarm.size(), 1u) << s["alarms"];
  EXPECT_EQ(alarm[0]["active"], true);
  EXPECT_NE(alarm[0]["message"].get<std::string>().find("start a run"), std::string::npos) << alarm[0];

  // A start clears it (listed until acknowledged) and the count since the last run.
  ASSERT_EQ(call("POST", "/api/runtime/start", R"({"product_id": "widget"})").first, 200);
  EXPECT_EQ(call("POST", "/runtime/trigger", "{}").first, 200);  // a run's trigger is not counted
  s = call("GET", "/runtime/status").second;
  alarm = alarms_of_kind(s, "triggers_without_run");
  ASSERT_EQ(alarm.size(), 1u) << s["alarms"];
  EXPECT_EQ(alarm[0]["active"], false);
  EXPECT_EQ(s["triggers_without_run"]["total"], 3);
  EXPECT_EQ(s["triggers_without_run"]["since_last_run"], 0);
  EXPECT_EQ(s["triggers_without_run"]["first_at"], nullptr);

  // After the run, the next refusal starts a new count; one alone raises nothing again.
  ASSERT_EQ(call("POST", "/runtime/stop").first, 200);
  EXPECT_EQ(call("POST", "/runtime/trigger", "{}").first, 409);
  s = call("GET", "/runtime/status").second;
  EXPECT_EQ(s["triggers_without_run"]["total"], 4);
  EXPECT_EQ(s["triggers_without_run"]["since_last_run"], 1);
  EXPECT_EQ(alarms_of_kind(s, "triggers_without_run")[0]["active"], false);
}

}  // namespace
}  // namespace ostra::api
