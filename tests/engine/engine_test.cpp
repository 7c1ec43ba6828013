// The run loop on real parts: a replay camera over generated images, the software trigger, the
// record sink into a real history, the PLC sink against a fake PLC or a dead port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <sys/stat.h>

#include <opencv2/videoio.hpp>

#include "engine/line_fixture.h"
#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/io/camera/base.h"
#include "ostra/io/sink/modbus_sim.h"

namespace ostra::runtime {
namespace {

namespace fs = std::filesystem;
using test::Line;

// Runs the engine from start to stop over small generated images and checks what comes out:
// history lines, PLC registers, status counters and log messages. The usual path is to write gray
// frames, add a product, build an engine from the site I/O, start it, fire triggers and wait until
// the status counts them as inspected. The gray value picks the verdict, since test_bright judges
// dark frames OK and bright ones NG, so the order of verdicts shows which frames were used. Most
// checks on outputs come after stop, because a result can be counted as inspected before its sinks
// are done with it.
int dead_port() {
  io::ModbusServerSim s("127.0.0.1", 0, 1);
  s.start();
  // Has to be read while the server is up: port 0 asks the system to choose, so the number is
  // known only once the server is bound. After the stop nothing listens there and connecting
  // fails.
  const int p = s.port();
  s.stop();
  return p;
}

// The history's tail gives the newest record first, so the list is walked backwards to match the
// order of the triggers. The limit of 1000 is far above what a test here writes.
std::vector<std::string> verdicts_oldest_first(management::ResultLog& log, const std::string& id) {
  std::vector<std::string> out;
  auto recs = log.tail(id, 1000);
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) out.push_back((*it)["verdict"].get<std::string>());
  return out;
}

TEST(MergeIo, ProductOverridesApplyPerSection) {
  const Json site = Json::parse(R"({
    "camera": {"driver": "file", "params": {"path": "/site", "loop": true}},
    "trigger": {"source": "software"},
    "sinks": [{"type": "record"}],
    "extra": 1})");
  // The expected text lists only the sections that differ from the site; a null pointer means the
  // result equals the site as it is.
  struct Case {
    const char* name;
    const char* product;
    const char* expected;
  };
  // The driver decides between merging and replacing. Over site params of path "/site" and loop
  // true, a product giving only path "/product" keeps loop true, but one naming the driver
  // drop_folder loses loop, because params of one driver mean nothing to another.
  const Case cases[] = {
      {"no overrides keep the site", "{}", nullptr},
      {"same driver lays params over the site's",
       R"({"camera": {"driver": "file", "params": {"path": "/product"}}})",
       R"({"camera": {"driver": "file", "params": {"path": "/product", "loop": true}}})"},
      {"params without driver merge too", R"({"camera": {"params": {"loop": false}}})",
       R"({"camera": {"driver": "file", "params": {"path": "/site", "loop": false}}})"},
      {"a null param removes the site's key", R"({"camera": {"params": {"loop": null}}})",
       R"({"camera": {"driver": "file", "params": {"path": "/site"}}})"},
      {"another driver replaces the camera whole",
       R"({"camera": {"driver": "drop_folder", "params": {"path": "/drop"}}})",
       R"({"camera": {"driver": "drop_folder", "params": {"path": "/drop"}}})"},
      {"another trigger source replaces the trigger",
       R"({"trigger": {"source": "coil_trigger", "params": {"port": 5020}}})",
       R"({"trigger": {"source": "coil_trigger", "params": {"port": 5020}}})"},
      {"a sinks list replaces the site's list", R"({"sinks": [{"type": "dio"}]})",
       R"({"sinks": [{"type": "dio"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json expected = site;
    if (c.expected != nullptr) {
      const Json changed = Json::parse(c.expected);
      // Swaps in whole sections without merging, so the test does not repeat the logic it checks.
      // A changed camera must therefore be spelled out in full in the table, while untouched keys
      // such as "extra" carry over from the site.
      for (const auto& [k, v] : changed.items()) expected[k] = v;
    }
    EXPECT_EQ(merge_io(site, Json::parse(c.product)), expected);
  }
  // A null site counts as an empty one, so the product's sections stand alone.
  EXPECT_EQ(merge_io(nullptr, Json::parse(R"({"sinks": []})")), Json::parse(R"({"sinks": []})"));
  // Wrong shapes are refused, not ignored: a camera must be an object, sinks a list, and the site
  // itself an object.
  EXPECT_THROW(merge_io(site, Json::parse(R"({"camera": "file"})")), ValueError);
  EXPECT_THROW(merge_io(site, Json::parse(R"({"sinks": {"type": "record"}})")), ValueError);
  EXPECT_THROW(merge_io(Json::array(), Json::object()), ValueError);
}

TEST(RuntimeEngine, EveryTriggerIsInspectedRecordedAndCounted) {
  Line line;
  test::write_frames(line.frames, {40, 200, 60, 220, 30});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  auto engine = line.engine(line.site_io());

  const Json started = engine->start("widget");
  EXPECT_TRUE(started["running"].get<bool>());
  EXPECT_EQ(started["camera"]["name"], "ReplayCamera");
  EXPECT_EQ(started["camera"]["state"], "ok");
  EXPECT_EQ(started["camera"]["attempts"], 0);
  EXPECT_EQ(started["camera"]["last_error"], nullptr);
  EXPECT_EQ(started["trigger"], "software");
  for (int i = 1; i <= 5; ++i) {  // one part at a time, as on a line
    engine->fire(Json{{"n", i}});
    // Waiting for each part before the next trigger keeps the frame queue from filling, which the
    // later check for zero dropped frames relies on.
    ASSERT_TRUE(test::wait_inspected(*engine, i)) << engine->status().dump();
  }
  EXPECT_TRUE(engine->stop());
  EXPECT_FALSE(engine->is_running());

  // The frames 40, 60 and 30 are dark and pass; 200 and 220 are bright and fail.
  EXPECT_EQ(verdicts_oldest_first(*line.log, "widget"), (std::vector<std::string>{"OK", "NG", "OK", "NG", "OK"}));
  const auto newest = line.log->tail("widget", 5);
  EXPECT_EQ(newest.front()["frame_id"], 5);  // frames numbered from 1 in trigger order
  EXPECT_EQ(newest.back()["frame_id"], 1);
  // The NG frames are kept as images beside the history.
  int images = 0;
  for (const auto& r : newest)
    if (r.contains("image")) {
      ++images;
      // The image entry in a record is relative to the product's logs folder, not to the artifacts
      // root.
      EXPECT_TRUE(fs::exists(line.root / "products/widget/logs" / r["image"].get<std::string>()));
    }
  EXPECT_EQ(images, 2);

  // The counters and the last result outlive the run: status still reports them after stop, with
  // running false and an end time set.
  const Json st = engine->status();
  EXPECT_FALSE(st["running"].get<bool>());
  EXPECT_EQ(st["frames"], 5);
  EXPECT_EQ(st["verdicts"], (Json{{"OK", 3}, {"NG", 0 + 2}, {"ERROR", 0}}));
  EXPECT_EQ(st["dropped"], 0);
  EXPECT_EQ(st["sink_errors"], 0);
  EXPECT_EQ(st["last_result"]["verdict"], "OK");
  EXPECT_EQ(st["last_result"]["frame_id"], 5);
  EXPECT_FALSE(st["ended_at"].is_null());
}

TEST(RuntimeEngine, StopIsPromptAndLaterCallsSayNoRunIsActive) {
  Line line;
  test::write_frames(line.frames, {10});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  auto engine = line.engine(line.site_io());
  EXPECT_FALSE(engine->stop());  // nothing to stop yet
  EXPECT_THROW(engine->fire(nullptr), RunStateError);

  engine->start("widget");
  EXPECT_TRUE(engine->is_running());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));  // one trigger slice, not a hang
  // The return value tells whether this call ended a run, so a second stop is harmless and gives
  // false.
  EXPECT_FALSE(engine->stop());
  try {
    engine->fire(Json::object());
    FAIL() << "fire after stop must be refused";
  } catch (const RunStateError& e) {
    EXPECT_NE(std::string(e.what()).find("no run is active"), std::string::npos) << e.what();
  }
  // The engine can run again after a stop.
  engine->start("widget");
  engine->fire(nullptr);
  // The count waited for is 1 although the engine has run before, because each start begins its
  // counters anew.
  EXPECT_TRUE(test::wait_inspected(*engine, 1));
  EXPECT_EQ(engine->status()["frames"], 1);  // counters belong to the run
}

TEST(RuntimeEngine, RefusedStartsLeaveNoRunBehind) {
  Line line;
  test::write_frames(line.frames, {10});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  struct Case {
    const char* name;
    std::string product;
    Json io;
    // EXPECT_THROW needs the exception type at compile time, so each row carries a function that
    // already has its type built in and takes the call to try.
    std::function<void(std::function<void()>)> expect;
    const char* message;
  };
  // Changes one section of a working site, so a refusal can only come from that section.
  auto io_with = [&](const char* key, Json value) {
    Json io = line.site_io();
    io[key] = std::move(value);
    return io;
  };
  const auto value_error = [](std::function<void()> f) { EXPECT_THROW(f(), ValueError); };
  const auto key_error = [](std::function<void()> f) { EXPECT_THROW(f(), KeyError); };
  const auto camera_error = [](std::function<void()> f) { EXPECT_THROW(f(), io::CameraError); };
  const Case cases[] = {
      {"unknown product", "ghost", line.site_io(), key_error, "no such product: ghost"},
      {"unusable product id", "../x", line.site_io(), value_error, ""},
      {"unknown camera driver", "widget", io_with("camera", Json{{"driver", "telepathy"}}), value_error,
       "unknown camera driver 'telepathy'"},
      {"camera folder missing", "widget",
       io_with("camera", Json{{"driver", "file"}, {"params", {{"path", (line.dir / "nowhere").string()}}}}),
       camera_error, "folder not found"},
      {"unknown sink type", "widget", io_with("sinks", Json::array({Json{{"type", "fax"}}})), value_error,
       "unknown sink type 'fax'"},
      {"hardware trigger on a replay camera", "widget", io_with("trigger", Json{{"source", "hardware"}}),
       value_error, "needs a camera with a trigger input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each row keeps one refused start from influencing the next row.
    auto engine = line.engine(c.io);
    // The first start checks the type of the exception and the second one its text. Repeating it
    // also shows that a refusal leaves nothing active: otherwise the second start would complain
    // about an active run instead of the real cause.
    c.expect([&] { engine->start(c.product); });
    try {
      engine->start(c.product);
    } catch (const std::exception& e) {
      // An empty expected message matches any text, which is how the row for the unusable product
      // id checks only the type.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Also catches a second start that wrongly succeeds, since the try block above reports nothing
    // when no exception comes.
    EXPECT_FALSE(engine->is_running());
    EXPECT_THROW(engine->fire(nullptr), RunStateError);
  }

  auto engine = line.engine(line.site_io());
  engine->start("widget");
  try {
    engine->start("widget");
    FAIL() << "a second start must be refused";
  } catch (const RunStateError& e) {
    EXPECT_NE(std::string(e.what()).find("'widget' is active"), std::string::npos) << e.what();
  }
  // The second start must fail before it touches the camera or the sinks that the active run is
  // using.
  EXPECT_TRUE(engine->is_running());  // the refused start left the active run alone
}

TEST(RuntimeEngine, ProductIoOverridesTheSiteCamera) {
  Line line;
  test::write_frames(line.frames, {10, 10});
  test::write_frames(line.dir / "bright", {250, 250});
  // Overrides only the path; the driver still comes from the site. The site's own frames are dark
  // and would pass, so a single NG proves that the product's folder was read.
  line.add_product("widget", Json{{"modules", {"test_bright"}},
                                  {"io", {{"camera", {{"params", {{"path", (line.dir / "bright").string()}}}}}}}});
  auto engine = line.engine(line.site_io());
  engine->start("widget");
  engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 1));
  engine->stop();
  EXPECT_EQ(verdicts_oldest_first(*line.log, "widget"), std::vector<std::string>{"NG"});
}

TEST(RuntimeEngine, NewConfigurationAppliesFromTheNextStart) {
  Line line;
  test::write_frames(line.frames, {10});
  test::write_frames(line.dir / "bright", {250});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  auto engine = line.engine(line.site_io());
  engine->start("widget");
  Json io = line.site_io();
  io["camera"]["params"]["path"] = (line.dir / "bright").string();
  // Handed over while the run is active. The frame fired next must still come from the dark folder
  // and give OK; only the second start opens the bright folder and gives NG.
  engine->update_config(line.site(io));
  engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 1));
  engine->stop();
  engine->start("widget");
  engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 1));
  engine->stop();
  EXPECT_EQ(verdicts_oldest_first(*line.log, "widget"), (std::vector<std::string>{"OK", "NG"}));
}

TEST(RuntimeEngine, FailingSinkIsContainedAndTheOthersStillDeliver) {
  Line line;
  test::write_frames(line.frames, {10, 250, 10});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  Json io = line.site_io();
  // The PLC sink first: its failure must not keep the record sink behind it from its result.
  io["sinks"] = Json::array({Json{{"type", "plc_tcp"},
                                  {"params", {{"host", "127.0.0.1"}, {"port", dead_port()}, {"timeout_s", 0.2}}}},
                             Json{{"type", "record"}}});
  // Set up before the engine starts, so that warnings from the first delivery on are captured.
  LogCapture logs;
  auto engine = line.engine(io);
  engine->start("widget");
  for (int i = 0; i < 3; ++i) engine->fire(nullptr);
  // Allows more time than usual because each result also has to fail at the dead PLC, which may
  // use up its time limit.
  ASSERT_TRUE(test::wait_inspected(*engine, 3, std::chrono::seconds(20)));
  engine->stop();
  EXPECT_EQ(verdicts_oldest_first(*line.log, "widget"), (std::vector<std::string>{"OK", "NG", "OK"}));
  // One failure is counted for each result, not one for the sink: three parts give three errors
  // and, below, three warnings.
  EXPECT_EQ(engine->status()["sink_errors"], 3);
  const auto warnings = logs.messages("ostra.engine", spdlog::level::warn);
  // Stops the test on a wrong count, because the next line reads the first element.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("PlcTcpSink"), std::string::npos) << warnings[0];
}

TEST(RuntimeEngine, VerdictsReachTheFakePlc) {
  Line line;
  test::write_frames(line.frames, {10, 250});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  // Listens on a port chosen by the system, so tests running side by side do not collide; the sink
  // gets the number through plc.port().
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.start();
  Json io = line.site_io();
  // Added behind the site's sinks, so the history is written as well.
  io["sinks"].push_back(Json{{"type", "plc_tcp"}, {"params", {{"host", "127.0.0.1"}, {"port", plc.port()}}}});
  auto engine = line.engine(io);
  engine->start("widget");
  engine->fire(nullptr);
  engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 2));
  engine->stop();  // the sinks are done with the last result once the run has ended
  // Each result overwrites the registers of the one before, so after two parts they hold the
  // second one, the bright frame.
  EXPECT_EQ(plc.get_register(100), 2);    // NG
  EXPECT_EQ(plc.get_register(101), 65535);  // score 250 x 1000, clamped to 16 bits
  EXPECT_EQ(plc.get_register(102), 2);    // sequence
}

// The heartbeat register used to stay 0: nothing beat it. It counts while a run is active,
// shares the connection with the sends without spoiling them, and stands still after stop.
TEST(RuntimeEngine, PlcHeartbeatCountsDuringARunAndStopsAfterIt) {
  Line line;
  test::write_frames(line.frames, {10, 250});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.start();
  Json io = line.site_io();
  io["sinks"].push_back(Json{{"type", "plc_tcp"},
                             {"params", {{"host", "127.0.0.1"}, {"port", plc.port()}, {"heartbeat_register", 200}}}});
  auto engine = line.engine(io);
  engine->start("widget");
  // A register without a value reads as -1, which satisfies none of the waits below.
  auto beat = [&] { return plc.get_register(200).value_or(-1); };
  // Waits for a first beat before any trigger is fired, which shows that the beat comes from the
  // run itself and not from results being sent.
  ASSERT_TRUE(test::wait_until([&] { return beat() >= 1; }, std::chrono::seconds(5)));
  for (int i = 1; i <= 6; ++i) {  // sends while the beat goes on
    engine->fire(nullptr);
    // One send at a time spreads the six over the beat's running time, so that beats and sends get
    // the chance to meet on the shared connection.
    ASSERT_TRUE(test::wait_inspected(*engine, i));
  }
  ASSERT_TRUE(test::wait_until([&] { return beat() >= 3; }, std::chrono::seconds(10))) << beat();
  engine->stop();
  // Beats and sends use one connection; if their messages got mixed, a send would fail and be
  // counted here.
  EXPECT_EQ(engine->status()["sink_errors"], 0);
  EXPECT_EQ(plc.get_register(100), 2);  // the last frame (250) is NG
  EXPECT_EQ(plc.get_register(102), 6);
  // Read only after stop has returned, so a beat still under way during the stop is not mistaken
  // for one that came later.
  const int after_stop = beat();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // longer than one beat
  EXPECT_EQ(beat(), after_stop);
}

TEST(RuntimeEngine, CameraFailureGivesAnErrorResultAndTheRunGoesOn) {
  Line line;
  test::write_frames(line.frames, {10});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  Json io = line.site_io();
  // Without looping, the single image serves the first trigger and the next two find nothing. Two
  // errors stay below the three in a row at which a camera counts as lost.
  io["camera"]["params"]["loop"] = false;
  auto engine = line.engine(io);
  engine->start("widget");
  for (int i = 0; i < 3; ++i) engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 3));
  EXPECT_TRUE(engine->is_running());
  engine->stop();
  const auto recs = line.log->tail("widget");
  ASSERT_EQ(recs.size(), 3u);
  // The newest record comes first, so index 2 is the first trigger, the only one that got an
  // image.
  EXPECT_EQ(recs[2]["verdict"], "OK");
  for (int i : {0, 1}) {
    EXPECT_EQ(recs[i]["verdict"], "ERROR");
    EXPECT_EQ(recs[i]["module"], "camera");
    // The camera's own message reaches the history, under the module name "camera", so a reader
    // can tell a missing picture from a bad part.
    EXPECT_NE(recs[i]["details"]["error"].get<std::string>().find("ran out of images"), std::string::npos);
  }
}

// A FIFO among the replayed images used to hold the camera thread in open for good, and stop
// with it; now its grab fails like any unreadable file and the run stops promptly.
TEST(RuntimeEngine, StopReturnsWithAFifoInTheCameraFolder) {
  Line line;
  test::write_frames(line.frames, {10});
  // Named to sort right after img00.png, so the second trigger is the one that meets it. Opening a
  // FIFO for reading blocks until someone opens it for writing, and nobody does here.
  const fs::path fifo = line.frames / "img01.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  auto engine = line.engine(line.site_io());
  engine->start("widget");
  EXPECT_TRUE(test::returns_despite_fifo([&] {
    engine->fire(nullptr);
    engine->fire(nullptr);
    // The result is not checked here; the assertion on the number of records below fails if either
    // trigger got no result.
    test::wait_inspected(*engine, 2);
    engine->stop();
  }, fifo));
  const auto recs = line.log->tail("widget");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["verdict"], "ERROR");
  const std::string error = recs[0]["details"]["error"];
  // Compares only the start of the message, so text may follow the path and the reason.
  EXPECT_TRUE(error.starts_with("ReplayCamera: read failed: " + fifo.string() + " (not a regular file)")) << error;
}

TEST(RuntimeEngine, SlowInspectionDropsTheOldestFramesAndCountsThem) {
  Line line;
  test::write_frames(line.frames, {10});
  line.add_product("widget", Json{{"modules", {"test_slow"}}});
  auto engine = line.engine(line.site_io());
  engine->start("widget");
  const int n = 12;
  // Fired without waiting, so the frames arrive faster than the slow module can judge them and the
  // queue overflows.
  for (int i = 0; i < n; ++i) engine->fire(nullptr);
  ASSERT_TRUE(test::wait_until(
      [&] {
        const Json s = engine->status();
        // A frame ends up either inspected or dropped, so the run has settled when the two add up
        // to 12. Waiting for 12 inspected would never finish, because dropped frames are not
        // inspected.
        return s["frames"] == n && s["inspected"].get<long long>() + s["dropped"].get<long long>() == n;
      },
      std::chrono::seconds(20)))
      << engine->status().dump();
  engine->stop();
  const Json st = engine->status();
  // How many are dropped depends on the machine's speed, so the test asks only for at least one.
  EXPECT_GT(st["dropped"].get<long long>(), 0);
  const auto recs = line.log->tail("widget", 100);
  // A dropped frame leaves no line in the history; only the counter tells of it.
  EXPECT_EQ(static_cast<long long>(recs.size()), st["inspected"].get<long long>());
  EXPECT_EQ(recs.front()["frame_id"], n);  // the newest frame survives, the oldest ones go
}

TEST(RuntimeEngine, FireNeedsASoftwareTrigger) {
  Line line;
  test::write_frames(line.frames, {10});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  // The coil trigger polls a PLC, so a live one is provided; the refusal below then comes from the
  // kind of trigger and not from a failed connection.
  plc.start();
  Json io = line.site_io();
  io["trigger"] = Json{{"source", "coil_trigger"}, {"params", {{"host", "127.0.0.1"}, {"port", plc.port()}}}};
  auto engine = line.engine(io);
  engine->start("widget");
  try {
    engine->fire(nullptr);
    FAIL() << "a coil trigger cannot be fired by command";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'coil_trigger', not 'software'"), std::string::npos) << e.what();
  }
  // The payload is checked before the trigger source: an array gives a TypeError even here, where
  // an object or null would be refused because of the coil trigger.
  EXPECT_THROW(engine->fire(Json::array()), TypeError);
  engine->stop();
}

// A drop-folder file goes only once its result reached the sinks: a run stopped with files
// queued leaves them in the folder for the next run, and says how many.
TEST(RuntimeEngine, DropFolderFilesGoOnlyAfterTheirResults) {
  for (const char* after : {"delete", "move"}) {
    SCOPED_TRACE(after);
    Line line;
    const fs::path drop = line.dir / "drop";
    fs::create_directories(drop);
    test::write_frames(line.dir / "staging", {10, 20, 30, 40, 50, 60, 70, 80});
    for (int i = 0; i < 8; ++i) {
      const std::string name = "img0" + std::to_string(i) + ".png";
      fs::rename(line.dir / "staging" / name, drop / name);
    }
    line.add_product("widget", Json{{"modules", {"test_bright"}}});
    Json io = line.site_io();
    // The queue holds as many frames as there are files, so all eight can be read ahead before the
    // first trigger.
    io["camera"] = {{"driver", "drop_folder"},
                    {"params", {{"path", drop.string()}, {"after", after}, {"ready_policy", "none"},
                                {"poll_ms", 10}, {"max_queue", 8}}}};
    LogCapture logs;
    auto engine = line.engine(io);
    engine->start("widget");
    // Counts the camera's own log lines, as the test has no other view of its queue. These lines
    // are not at info level, which is why the check at the end can expect a single info message.
    const auto queued = [&] {
      int n = 0;
      for (const auto& r : logs.records("ostra.camera.drop_folder"))
        if (r.message.rfind("queued ", 0) == 0) ++n;
      return n;
    };
    // Without this wait the stop could come while files are still unread, and the number reported
    // as left would vary.
    ASSERT_TRUE(test::wait_until([&] { return queued() == 8; })) << "the camera read all eight";
    engine->fire(nullptr);
    engine->fire(nullptr);
    ASSERT_TRUE(test::wait_inspected(*engine, 2));
    EXPECT_TRUE(engine->stop());
    std::vector<std::string> left;
    // Skips the _processed folder, which the "move" case creates inside the drop folder itself.
    for (const auto& e : fs::directory_iterator(drop))
      if (e.is_regular_file()) left.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"img02.png", "img03.png", "img04.png", "img05.png", "img06.png",
                                              "img07.png"}));
    EXPECT_EQ(fs::exists(drop / "_processed" / "img00.png"), std::string(after) == "move");
    EXPECT_EQ(fs::exists(drop / "_processed" / "img01.png"), std::string(after) == "move");
    // Eight files were queued and two were used up by triggers, which leaves the six reported.
    EXPECT_EQ(logs.messages("ostra.camera.drop_folder", spdlog::level::info),
              (std::vector<std::string>{"6 queued frames left in the folder"}));
    EXPECT_EQ(line.log->tail("widget").size(), 2u);
  }
}

// A replay folder that goes away: per-trigger ERROR results go on as before, the state turns
// "lost" after three in a row (one warning), and "ok" again once a frame comes.
TEST(RuntimeEngine, AFileCameraThatLosesItsFolderIsLostUntilItComesBack) {
  Line line;
  test::write_frames(line.frames, {10, 20});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  LogCapture logs;
  auto engine = line.engine(line.site_io());
  engine->start("widget");
  const fs::path away = line.dir / "away";
  // Takes the folder away under a running camera, so the next reads fail without the run being
  // touched.
  fs::rename(line.frames, away);
  for (int i = 1; i <= 3; ++i) {
    engine->fire(nullptr);
    ASSERT_TRUE(test::wait_inspected(*engine, i));
    // The state follows the count of errors in a row: after the first and second failure it is
    // still "ok", and the third turns it to "lost".
    EXPECT_EQ(engine->status()["camera"]["state"], i < 3 ? "ok" : "lost") << i;
  }
  const Json lost = engine->status()["camera"];
  EXPECT_EQ(lost["attempts"], 0);  // never reopened: it comes back by itself
  EXPECT_NE(lost["last_error"].get<std::string>().find("ReplayCamera: read failed"), std::string::npos) << lost.dump();
  std::vector<std::string> lost_warnings;
  // Other warnings may share this logger, so only those announcing a loss are counted.
  for (const auto& m : logs.messages("ostra.engine", spdlog::level::warn))
    if (m.find(" lost: ") != std::string::npos) lost_warnings.push_back(m);
  EXPECT_EQ(lost_warnings.size(), 1u) << ::testing::PrintToString(lost_warnings);
  fs::rename(away, line.frames);
  // One good frame is enough to bring the state back; no restart of the run is needed.
  engine->fire(nullptr);
  ASSERT_TRUE(test::wait_inspected(*engine, 4));
  EXPECT_EQ(engine->status()["camera"]["state"], "ok");
  engine->stop();
  const auto recs = line.log->tail("widget");
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0]["verdict"], "OK") << recs[0].dump();
  // Counted from the newest, entries 1 to 3 are the three triggers fired while the folder was
  // away.
  for (int i : {1, 2, 3}) EXPECT_EQ(recs[i]["verdict"], "ERROR");
  bool back = false;
  for (const auto& m : logs.messages("ostra.engine", spdlog::level::info)) back = back || m.find(" is back after ") != std::string::npos;
  EXPECT_TRUE(back);
}

TEST(RuntimeEngine, LostAfterErrorsMustBeAWholeNumberOfAtLeastOne) {
  Line line;
  test::write_frames(line.frames, {10});
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  Json io = line.site_io();
  // The key stands beside the driver in the camera section, not among its params. Zero is the
  // nearest value below the allowed range.
  io["camera"]["lost_after_errors"] = 0;
  EXPECT_THROW(line.engine(io)->start("widget"), ValueError);
}

// A stream that ends (a dropped network source reads the same way) gives its triggers ERROR
// results; after three in a row the camera is closed and opened again, and frames come again.
TEST(RuntimeEngine, AStreamThatFailsThreeTimesIsReopened) {
  Line line;
  const fs::path video = line.dir / "clip.avi";
  {
    // The writer lives in its own block because the file is finished only when it is destroyed,
    // and the camera must open a complete clip.
    cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5, cv::Size(32, 24));
    if (!writer.isOpened()) GTEST_SKIP() << "this OpenCV cannot write an MJPEG AVI";
    for (int i = 0; i < 2; ++i) writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(40)));
  }
  line.add_product("widget", Json{{"modules", {"test_bright"}}});
  Json io = line.site_io();
  io["camera"] = {{"driver", "opencv"}, {"params", {{"url", video.string()}}}};
  LogCapture logs;
  auto engine = line.engine(io);
  engine->start("widget");
  int n = 0;
  // Fires until the state leaves "ok" instead of a fixed number of times. With both frames read
  // back, triggers 1 and 2 pass, 3 to 5 fail and the loop ends at five; the bound of 12 ends it if
  // the camera is never reported lost.
  while (n < 12 && engine->status()["camera"]["state"] == "ok") {
    engine->fire(nullptr);
    ASSERT_TRUE(test::wait_inspected(*engine, ++n));
  }
  // Asks only that the state is not "ok", since the engine may already have moved on from the loss
  // to reopening.
  ASSERT_NE(engine->status()["camera"]["state"], "ok") << engine->status().dump();
  EXPECT_EQ(engine->status()["verdicts"]["ERROR"], 3);  // the end of the clip, three times
  // No trigger is fired during this wait: the engine reopens the camera by itself.
  ASSERT_TRUE(test::wait_until([&] { return engine->status()["camera"]["state"] == "ok"; }, std::chrono::seconds(20)))
      << engine->status().dump();
  engine->fire(nullptr);
  // The count goes on across the reopening, because it is still the same run.
  ASSERT_TRUE(test::wait_inspected(*engine, n + 1));
  engine->stop();
  const auto recs = line.log->tail("widget");
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0]["verdict"], "OK") << recs[0].dump();
  std::size_t lost = 0;
  // Each matching message adds one, so the sum shows that the loss was announced once and not
  // again for each failed trigger.
  for (const auto& m : logs.messages("ostra.engine", spdlog::level::warn)) lost += m.find(" lost: 3 camera errors in a row") != std::string::npos;
  EXPECT_EQ(lost, 1u);
}

}  // namespace
}  // namespace ostra::runtime
