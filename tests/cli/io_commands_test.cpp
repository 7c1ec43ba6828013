// The `ostra io` actions as the operator runs them: the executable in child processes, talking
// to each other and to fake PLCs, cameras and HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "ostra/cli/io_commands.h"
#include "ostra/cli/korean_text.h"
#include "ostra/core/subprocess.h"
#include "ostra/io/modbus_names.h"
#include "ostra/io/sink/modbus_sim.h"
#include "ostra/io/trigger/coil_trigger.h"
#include "cli/io_run.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;
using test::free_port;
using test::ostra_bin;
using test::Outcome;
using test::run_ostra;

// Finds out by connecting, and closes the connection at once. A refused or failed connection
// counts as not listening.
bool listening(int port) {
  const int fd = test::connect_loopback(port, 1);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// `ostra io <args>`.
Outcome io(const std::string& args, const std::string& env = "") { return run_ostra("io " + args, env); }

// A running `ostra io fake-plc`, its joined output read line by line; ended with SIGINT.
class FakePlcProcess {
 public:
  explicit FakePlcProcess(std::vector<std::string> args) {
    ChildOptions o;
    o.argv = {ostra_bin(), "io", "fake-plc"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The child must exist before the watchdog starts, because that thread calls terminate on it.
    child_ = std::make_unique<ChildProcess>(o);
    // Hang guard: whatever a test waits for, the child is ended after a minute.
    watchdog_ = std::thread([this] {
      // 600 steps of 100 ms make the minute. Sleeping in short steps lets the thread notice done_
      // soon, so the destructor's join waits about 100 ms at most instead of the rest of the
      // minute.
      for (int i = 0; i < 600 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done_) child_->terminate();
    });
  }
  ~FakePlcProcess() {
    // The order matters: done_ releases the watchdog, and the join makes sure it no longer uses
    // child_ before the child is ended here and the members are destroyed.
    done_ = true;
    watchdog_.join();
    child_->terminate();
    child_->wait_for(std::chrono::seconds(10));
  }
  // Reads lines until one equals `line`; false when the output ended first.
  bool expect_line(const std::string& line) {
    // Blocks until the child prints a line or closes its output. Lines passed over are consumed,
    // so successive calls have to ask for lines in the order in which they are printed.
    while (auto l = child_->read_line()) {
      // Skipped lines are kept too, both for failure messages and for tests that check that
      // something was not printed.
      seen_ += *l + "\n";
      if (*l == line) return true;
    }
    return false;
  }
  const std::string& seen() const { return seen_; }
  // Sends what Ctrl+C would send and waits for the exit code. Output left unread stays available
  // to expect_line afterwards. Callers compare the optional with 0, so an empty result fails the
  // test as well.
  std::optional<int> interrupt() {
    ::kill(child_->pid(), SIGINT);
    return child_->wait_for(std::chrono::seconds(20));
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  // Written by the test's thread and read by the watchdog, hence atomic.
  std::atomic<bool> done_{false};
  std::thread watchdog_;
  std::string seen_;
};

TEST(IoCommands, HelpPrintsTheGuidePageAskedFor) {
  // The command ends the page with a newline that the page text itself does not include.
  const std::string examples = std::string(cli::io_examples_page()) + "\n";
  const std::string walkthrough = std::string(cli::io_walkthrough_page()) + "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", examples},
      {"help", examples},
      {"help --walkthrough", walkthrough},
      {"help -ko", std::string(cli::korean_text::IO_EXAMPLES) + "\n"},
      {"--hangul help --walkthrough", std::string(cli::korean_text::IO_WALKTHROUGH) + "\n"},
  };
  for (const auto& [args, page] : cases) {
    SCOPED_TRACE(args);
    // OSTRA_LANG is removed for the child, otherwise a Korean setting on the developer's machine
    // would change the pages expected in English.
    const Outcome r = io(args, "env -u OSTRA_LANG");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, page);
  }
}

// One fake-plc process with two ports, driven by coil-pulse and probed by sink-test.
TEST(IoCommands, FakePlcSeesCoilPulsesAndAnswersSinkTests) {
  // Two ports let one process show that each is served and watched separately; the "[port]" tag in
  // the output tells them apart.
  const int p1 = free_port(), p2 = free_port();
  const std::string s1 = std::to_string(p1), s2 = std::to_string(p2);
  FakePlcProcess plc({"--port", s1 + "," + s2, "--watch", "100", "--watch-coils", "0"});
  // These lines are also the start signal: connecting before they appear could reach a port that
  // is not open yet.
  ASSERT_TRUE(plc.expect_line("fake PLC on 127.0.0.1:" + s1 + " (unit 1). Ctrl+C to stop.")) << plc.seen();
  ASSERT_TRUE(plc.expect_line("fake PLC on 127.0.0.1:" + s2 + " (unit 1). Ctrl+C to stop.")) << plc.seen();
  ASSERT_TRUE(plc.expect_line("watching registers: [100]")) << plc.seen();
  ASSERT_TRUE(plc.expect_line("watching coils: [0]")) << plc.seen();
  ASSERT_TRUE(plc.expect_line("  [" + s2 + "] coil 0 = off")) << plc.seen();  // the first pass

  // 600 ms: longer than two of the watcher's passes, so it cannot miss the level.
  Outcome pulse = io("coil-pulse --host 127.0.0.1 --port " + s1 + " --coil 0 --hold-ms 600");
  EXPECT_EQ(pulse.code, 0) << pulse.err;
  EXPECT_EQ(pulse.out, "[ok] pulsed coil 0 on 127.0.0.1:" + s1 + " for 600ms\n");
  // Reading only moves forward, so the off line has to come after the on line. The off level
  // reported by the first pass cannot satisfy the second check unless it was printed after the
  // pulse.
  EXPECT_TRUE(plc.expect_line("  [" + s1 + "] coil 0 = on")) << plc.seen();
  EXPECT_TRUE(plc.expect_line("  [" + s1 + "] coil 0 = off")) << plc.seen();

  {
    io::ModbusClient client("127.0.0.1", p2, 2.0);
    ASSERT_TRUE(client.connect());
    // Writes through the library's own client to the second port, so the watcher's report does not
    // depend on another ostra command. The value 7 is looked for again in the probe below.
    EXPECT_FALSE(client.write_register(100, 7, io::unit(1)).is_error());
  }
  EXPECT_TRUE(plc.expect_line("  [" + s2 + "] reg 100 = 7")) << plc.seen();

  Outcome probe = io("sink-test plc_tcp --port " + s2);
  EXPECT_EQ(probe.code, 0) << probe.err;
  // The whole report is compared, including the order and alignment of its rows. read_value is the
  // 7 written just before, which shows that the probe read the PLC and did more than connect.
  EXPECT_EQ(probe.out, "[ok] plc_tcp\n"
                       "  host           127.0.0.1\n"
                       "  port           " + s2 + "\n"
                       "  unit_id        1\n"
                       "  connected      True\n"
                       "  responding     True\n"
                       "  read_value     7\n"
                       "  simulated      False\n"
                       "  message        connected and responding - 127.0.0.1:" + s2 + " (unit 1)\n");
  EXPECT_EQ(probe.err, "");

  // A unit the fake PLC does not serve: an exception answer to the probe and to the pulse.
  Outcome wrong = io("sink-test plc_tcp --port " + s2 + " --unit-id 9");
  // The connection itself succeeds here; the missing answer from unit 9 alone is enough to make
  // the probe fail.
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out.rfind("[!!] plc_tcp\n", 0), 0u) << wrong.out;
  EXPECT_NE(wrong.out.find("  message        연결됨 — 그러나 슬레이브 응답 오류(unit 9): "), std::string::npos)
      << wrong.out;
  // The refusal comes from the write, so no hold time is needed. The "[ok]" line must not appear
  // on standard output.
  Outcome refused = io("coil-pulse --host 127.0.0.1 --port " + s1 + " --unit-id 9 --hold-ms 0");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "[!!] the PLC refused the write: exception 11 (Target device failed to respond)\n");

  EXPECT_EQ(plc.interrupt(), 0);
  // The process has already ended, but its last lines are still waiting to be read.
  EXPECT_TRUE(plc.expect_line("shutting down...")) << plc.seen();
  EXPECT_FALSE(listening(p1));
  EXPECT_FALSE(listening(p2));
}

// Only registers watched: the first coil among 0-7 that changes gives one hint, and only one.
TEST(IoCommands, FakePlcHintsOnceAtACoilThatIsNotWatched) {
  const std::string port = std::to_string(free_port());
  FakePlcProcess plc({"--port", port, "--watch", "100"});
  // With a single port the lines carry no "[port]" tag. Waiting for this first report makes sure
  // the watcher is running before a coil is pulsed.
  ASSERT_TRUE(plc.expect_line("  reg 100 = 0")) << plc.seen();
  // The coil number goes last so that each call below can append its own.
  const std::string pulse = "coil-pulse --host 127.0.0.1 --port " + port + " --hold-ms 600 --coil ";
  ASSERT_EQ(io(pulse + "3").code, 0);
  EXPECT_TRUE(plc.expect_line("[--] coil 3 changed on port " + port +
                              ", but only registers are being watched. Add: --watch-coils 3"))
      << plc.seen();
  ASSERT_EQ(io(pulse + "5").code, 0);
  EXPECT_EQ(plc.interrupt(), 0);
  // Reading up to the final line collects the rest of the output in seen_. Without it the search
  // for coil 5 would cover only what had been read before the second pulse.
  EXPECT_TRUE(plc.expect_line("shutting down...")) << plc.seen();
  EXPECT_EQ(plc.seen().find("coil 5"), std::string::npos) << plc.seen();
}

TEST(IoCommands, NothingListeningIsReportedByProbeAndPulse) {
  // A port that was free a moment ago and that nothing in this test opens.
  const std::string port = std::to_string(free_port());
  Outcome probe = io("sink-test plc_tcp --port " + port);
  EXPECT_EQ(probe.code, 1);
  // rfind with position 0 tests for a prefix: it finds the text only at the very start.
  EXPECT_EQ(probe.out.rfind("[!!] plc_tcp\n", 0), 0u) << probe.out;
  EXPECT_NE(probe.out.find("  connected      False\n"), std::string::npos) << probe.out;
  // The row is left out when there is no connection, so no made-up value can be mistaken for a
  // reading.
  EXPECT_EQ(probe.out.find("read_value"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("  message        "), std::string::npos) << probe.out;

  Outcome pulse = io("coil-pulse --host 127.0.0.1 --port " + port);
  EXPECT_EQ(pulse.code, 1);
  // The pulse reports its failure on standard error, while the probe's failed result above is a
  // report and goes to standard output.
  EXPECT_EQ(pulse.err, "[!!] cannot reach the PLC at 127.0.0.1:" + port + "\n");
  EXPECT_EQ(pulse.out, "");
}

TEST(IoCommands, FakePlcThatCannotStartLeavesNothingListening) {
  // Port 0 lets the system choose, and the simulator then holds that port for the whole test. It
  // comes second in the list, so the command meets the conflict only after a port it could have
  // opened.
  io::ModbusServerSim taken("127.0.0.1", 0, 1);
  taken.start();
  const int first = free_port();
  Outcome r = io("fake-plc --port " + std::to_string(first) + "," + std::to_string(taken.port()));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("[!!] ", 0), 0u) << r.err;
  // Exactly one newline: the failure is a single message, with nothing logged around it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(listening(first));

  // The inner quotes are for the shell. Splitting at the comma leaves only blanks, which count as
  // no port at all rather than as a bad number.
  Outcome none = io("fake-plc --port ' , '");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "[!!] --port needs at least one port number\n");
}

TEST(IoCommands, SinkTestBuildFailureAndTheDefaultProbe) {
  // A sink that cannot be built gives no report, only an error. The record sink below is built and
  // then fails its probe, so its "[!!]" report is on standard output and standard error stays
  // empty.
  Outcome unknown = io("sink-test nope");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "[!!] unknown sink type 'nope' (known: plc_tcp, record, dio)\n");

  Outcome record = io("sink-test record");
  EXPECT_EQ(record.code, 1);
  EXPECT_EQ(record.out.rfind("[!!] record\n", 0), 0u) << record.out;
  EXPECT_EQ(record.err, "");
}

// Ten pulses from ten processes against a coil trigger polling every 20 ms: ten rising edges.
TEST(IoCommands, EveryPulseFiresTheCoilTriggerOnce) {
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.start();
  // Polling every 20 ms against a hold of 300 ms gives about 15 looks at each on level, so a pulse
  // is not missed when the machine is slow for a moment.
  io::CoilTrigger trigger(Json{{"host", "127.0.0.1"}, {"port", plc.port()}, {"coil", 2}, {"poll_ms", 20}});
  trigger.open();
  std::atomic<int> events{0};
  // Counts on its own thread because wait_for_trigger blocks; the loop ends when it returns false
  // after stop.
  std::thread poller([&] {
    while (trigger.wait_for_trigger()) ++events;
  });
  const std::string cmd = "coil-pulse --host 127.0.0.1 --port " + std::to_string(plc.port()) + " --coil 2 --hold-ms 300";
  for (int i = 0; i < 10; ++i) {
    Outcome r = io(cmd);
    ASSERT_EQ(r.code, 0) << r.err;
    // The off level must be seen before the next pulse, or two pulses would be one edge.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Waits for at least ten so that a late event has time to arrive. The exact comparison after the
  // join then catches a pulse that was counted twice.
  EXPECT_TRUE(test::wait_until([&] { return events.load() >= 10; }, std::chrono::seconds(20)));
  // Has to come before the join, since the poller would otherwise go on waiting for a trigger.
  trigger.stop();
  poller.join();
  EXPECT_EQ(events.load(), 10);
}

TEST(IoCommands, CaptureWritesTheFirstImageOrSaysWhyNot) {
  test::TempDir tmp;
  fs::create_directories(tmp / "parts");
  // cv::Mat takes rows first, so this is 40 wide and 30 high, as in the "40x30" below. The second
  // picture differs in size and colour, so the result shows which one was taken.
  cv::imwrite((tmp / "parts/a.png").string(), cv::Mat(30, 40, CV_8UC3, cv::Scalar(10, 20, 30)));
  cv::imwrite((tmp / "parts/b.png").string(), cv::Mat(50, 60, CV_8UC3, cv::Scalar(1, 2, 3)));
  // The shell changes into the folder first, so both the relative --path and the relative output
  // file are resolved there.
  Outcome ok = io("capture --driver file --path ./parts -o shot.png", "cd " + tmp.path().string() + " &&");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "[ok] 40x30 -> shot.png\n");
  const cv::Mat shot = cv::imread((tmp / "shot.png").string());
  ASSERT_FALSE(shot.empty());
  // PNG is lossless, so the pixel can be compared exactly.
  EXPECT_EQ(shot.at<cv::Vec3b>(5, 5), cv::Vec3b(10, 20, 30));

  // --path wins over a path given as a parameter; an empty --path makes no entry.
  Outcome both = io("capture --param path=/nonexistent --path ./parts -o both.png", "cd " + tmp.path().string() + " &&");
  // Success is proof enough: had the parameter won, the camera would have been pointed at
  // /nonexistent.
  EXPECT_EQ(both.code, 0) << both.err;
  Outcome empty_path = io("capture --path '' -o " + (tmp / "none.png").string());
  EXPECT_EQ(empty_path.code, 1);
  EXPECT_EQ(empty_path.err.rfind("[!!] ReplayCamera", 0), 0u) << empty_path.err;

  Outcome no_path = io("capture -o " + (tmp / "none.png").string());
  EXPECT_EQ(no_path.code, 1);
  EXPECT_EQ(no_path.err.rfind("[!!] ReplayCamera", 0), 0u) << no_path.err;
  // Neither failed capture may leave an output file behind.
  EXPECT_FALSE(fs::exists(tmp / "none.png"));

  Outcome unknown = io("capture --driver nope");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "[!!] unknown camera driver 'nope'. known: 'harvester', 'file', 'opencv', 'drop_folder'\n");
}

// Each driver reads the source it is given and nothing else: the stream camera tries the URL
// (never a local device in its place), and a setting the driver would ignore is refused.
TEST(IoCommands, CaptureUsesTheSourceGivenAndRefusesSettingsTheDriverIgnores) {
  test::TempDir tmp;
  const std::string out = "-o " + (tmp / "x.jpg").string();
  // The same address given in both accepted ways has to lead to the same attempt and the same
  // message.
  for (const std::string& args : {"--path rtsp://127.0.0.1:9/none", "--param source=rtsp://127.0.0.1:9/none"}) {
    SCOPED_TRACE(args);
    const Outcome r = io("capture --driver opencv " + args + " " + out);
    EXPECT_EQ(r.code, 1);
    // OpenCV's back ends say their own words first; the last line is ours.
    const std::string last = "[!!] StreamCamera: failed to open 스트림 'rtsp://127.0.0.1:9/none'\n";
    // Checked first because substr below would get a wrapped-around start position, and throw, if
    // the output were shorter than the expected line.
    ASSERT_GE(r.err.size(), last.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
    EXPECT_EQ(r.err.find("/dev/video"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(tmp / "x.jpg"));

  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {"--driver file --path . --param exposure_us=5000",
       "[!!] the file driver does not read 'exposure_us' (it reads: path, loop)\n"},
      {"--driver harvester --path /srv/parts",
       "[!!] the harvester driver does not read --path (it reads: cti_path, serial, model, vendor, index, "
       "num_buffers, width, height, offset_x, offset_y, pixel_format, exposure_us, gain, fps, features, "
       "trigger_line, trigger_activation, bayer_cv_code, timeout_s, alive_check_s)\n"},
      {"--driver opencv --param device=1",
       "[!!] the opencv driver does not read 'device' (it reads: url, device_index, backend, open_timeout_ms, "
       "read_timeout_ms, buffer_size, width, height, source)\n"},
      {"--driver opencv --path 0 --param source=1", "[!!] give the opencv source once: --path or --param source=, not both\n"},
      {"--driver drop_folder --path . --param afterwards=delete",
       "[!!] the drop_folder driver does not read 'afterwards' (it reads: path, after, processed_dir, extensions, "
       "ready_policy, stable_ms, sentinel_ext, poll_ms, max_decode_retries, max_queue, timeout_s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = io("capture " + c.args + " " + out);
    // Refused settings exit with 2, unlike a camera that could not be opened, which gave 1 above.
    EXPECT_EQ(r.code, 2);
    // The whole text is compared, so adding or renaming a setting that a driver reads means
    // changing the list here too.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A capture from a drop folder takes one file and disposes of that one only, after the
// picture is written; the files the camera had read ahead stay.
TEST(IoCommands, CaptureFromADropFolderTakesOneFileAndLeavesTheRest) {
  // Both ways of disposing of a file are tried, each in a fresh folder.
  for (const char* after : {"delete", "move"}) {
    SCOPED_TRACE(after);
    test::TempDir tmp;
    fs::create_directories(tmp / "drop");
    // Eight files give the camera something to read ahead, so disposing of more than the captured
    // one would show in the count.
    for (int i = 1; i <= 8; ++i)
      cv::imwrite((tmp / "drop" / ("f" + std::to_string(i) + ".png")).string(),
                  cv::Mat(10, 12, CV_8UC3, cv::Scalar::all(i * 20)));
    const Outcome r = io("capture --driver drop_folder --path " + (tmp / "drop").string() + " --param after=" + after +
                         " --param ready_policy=none -o " + (tmp / "shot.png").string());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "[ok] 12x10 -> " + (tmp / "shot.png").string() + "\n");
    int left = 0;
    // The iterator does not descend, and the _processed folder is not a regular file, so seven of
    // the eight files are expected for delete and move alike.
    for (const auto& e : fs::directory_iterator(tmp / "drop")) left += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(left, 7);
    // The folder for processed files appears only when files are moved into it.
    EXPECT_EQ(fs::exists(tmp / "drop/_processed"), std::string(after) == "move");
    if (std::string(after) == "move") {
      int moved = 0;
      for (const auto& e : fs::directory_iterator(tmp / "drop/_processed")) moved += e.is_regular_file() ? 1 : 0;
      EXPECT_EQ(moved, 1);
    }
  }
}

TEST(IoCommands, UsageShowsTheActionsAsOneWord) {
  const Outcome r = io("--help");
  EXPECT_EQ(r.code, 0);
  // The usage line has one placeholder for the actions instead of spelling out their names.
  EXPECT_EQ(r.out.rfind("usage: ostra io [-h] <action> ...\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n  <action>\n"), std::string::npos) << r.out;
}

TEST(IoCommands, CamerasListsTheFakeProducerAndItsDevice) {
  // An empty folder as the search path keeps producers found through that variable on this machine
  // out of the result.
  test::TempDir none;
  Outcome empty = io("cameras", "GENICAM_GENTL64_PATH=" + none.path().string());
  // Finding no producer is a valid answer, not a failure, so the exit code is 0 and the advice is
  // on standard output.
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out,
            "[--] GenTL producers: 0\n"
            "    If there are no producers, install the camera vendor SDK (runtime). If it is still "
            "not found, add the folder holding the .cti to GENICAM_GENTL64_PATH, or set "
            "camera.params.cti_path in the config.\n");

  test::TempDir folder;
  // Only the .cti is copied into a folder of its own, so the search finds this one producer and
  // nothing else from the build tree.
  fs::copy_file(std::string(OSTRA_BINARY_DIR) + "/tools/fake_gentl.cti", folder / "fake_gentl.cti");
  // The scenario variable is set explicitly so that a value inherited from the caller's
  // environment cannot change how the fake producer behaves.
  Outcome listed = io("cameras", "OSTRA_FAKE_GENTL_SCENARIO= GENICAM_GENTL64_PATH=" + folder.path().string());
  EXPECT_EQ(listed.code, 0) << listed.err;
  // The suggested command at the end repeats the serial of the listed camera, so the user can run
  // it as printed.
  EXPECT_EQ(listed.out,
            "[ok] GenTL producers: 1\n"
            "    env:GENICAM_GENTL64_PATH " + (folder / "fake_gentl.cti").string() + "\n"
            "[ok] cameras: 1\n"
            "    [0] ostra FakeCam  serial=FAKE0001  (Custom)\n"
            "\n"
            "  grab one frame from the first camera:\n"
            "    ostra io capture --driver harvester --param serial=FAKE0001 -o shot.jpg\n");
}

}  // namespace
}  // namespace ostra
