// `ostra doctor` as a process, each finding driven by the environment it reads: the ONNX Runtime
// library, the GenICam producers, the interpreter (stand-ins that answer the PyTorch probe) and
// the weights folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "cli/io_run.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;

class Doctor : public ::testing::Test {
 protected:
  // `ostra doctor` with its own folders and no producers; `env` adds or overrides variables.
  test::Outcome doctor(const std::string& env = "", const std::string& binary = "") {
    const std::string base = "-u OSTRA_CONFIG -u OSTRA_VAZUD_SAM_DIR -u OSTRA_VAZUD_TEACHER -u OSTRA_VAZUD_IMAGENET "
                             "-u OSTRA_VAZUD_CKPT OSTRA_CONFIG_DIR=" + (tmp_ / "config").string() +
                             " OSTRA_CACHE_DIR=" + (tmp_ / "cache").string() +
                             " OSTRA_WEIGHTS_DIR=" + (tmp_ / "weights").string() +
                             " OSTRA_ARTIFACTS_DIR=" + (tmp_ / "artifacts").string() +
                             " GENICAM_GENTL64_PATH=" + (tmp_ / "no-producers").string() +
                             " OSTRA_PYTHON=" + (tmp_ / "no-python").string();
    if (binary.empty()) return test::run_ostra("doctor", "env " + base + " " + env);
    test::Outcome r;
    r.code = test::run_command("unset OSTRA_DEBUG OSTRA_TOKEN; env " + base + " " + env + " " + binary +
                                   " doctor 2>" + (tmp_ / "doctor.err").string(),
                               &r.out);
    r.err = test::read_file(tmp_ / "doctor.err");
    return r;
  }
  // The executable laid out as an installation (bin/ostra, share/ostra/data) whose
  // data/vazud/_train holds a training program.
  std::string with_training_program() {
    const fs::path inst = tmp_ / "inst";
    const fs::path train = inst / "share/ostra/data/vazud/_train";
    fs::create_directories(inst / "bin");
    fs::create_directories(train);
    std::error_code ec;
    fs::create_hard_link(test::ostra_bin(), inst / "bin/ostra", ec);
    if (ec) fs::copy_file(test::ostra_bin(), inst / "bin/ostra", fs::copy_options::overwrite_existing);
    test::write_file(train / "vazud_train_entry", "#!/bin/sh\n");
    return (inst / "bin/ostra").string();
  }
  // An executable stand-in interpreter that prints `answer` whatever it is asked.
  std::string interpreter(const std::string& name, const std::string& answer) {
    const fs::path p = tmp_ / name;
    test::write_file(p, "#!/bin/sh\necho '" + answer + "'\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  static bool has_line(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
  }
  test::TempDir tmp_;
};

TEST_F(Doctor, ShowsWhereThingsAreAndWhatTheRuntimesAre) {
  const test::Outcome r = doctor();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(std::string("ostra ") + OSTRA_VERSION + "\n", 0), 0u) << r.out;
  EXPECT_TRUE(has_line(r.out, "settings file   none, defaults")) << r.out;
  EXPECT_TRUE(has_line(r.out, "artifacts       " + (tmp_ / "artifacts").string())) << r.out;
  EXPECT_TRUE(has_line(r.out, "cache           " + (tmp_ / "cache").string())) << r.out;
  EXPECT_TRUE(has_line(r.out, "weights         " + (tmp_ / "weights").string())) << r.out;
  EXPECT_NE(r.out.find("\nONNX Runtime    1."), std::string::npos) << r.out;
  // Providers compiled in and those a session can use here: this PC has no CUDA libraries.
  EXPECT_NE(r.out.find("usable here: CPUExecutionProvider)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(available: "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "") << "the report alone, nothing logged before it";
  EXPECT_TRUE(has_line(r.out, "GenICam         plug-in found, 0 producer(s)")) << r.out;
  EXPECT_TRUE(has_line(r.out, "python          missing - " + (tmp_ / "no-python").string() +
                                  " (VAZUD training and the PyTorch check need it)"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "PyTorch         not found")) << r.out;

  test::write_file(tmp_ / "config/site.yaml", "site: {}\n");
  const test::Outcome with_file = doctor("OSTRA_ONNXRUNTIME_LIB=" + (tmp_ / "missing.so").string());
  EXPECT_TRUE(has_line(with_file.out, "settings file   " + (tmp_ / "config/site.yaml").string())) << with_file.out;
  EXPECT_TRUE(has_line(with_file.out, "ONNX Runtime    missing - run scripts/setup")) << with_file.out;
}

// Per code group, the back ends that read it here; one that is present but reads nothing (Debian's
// OpenCV has the QR detector without its decoder) is named as such.
TEST_F(Doctor, BarcodeBackEndsPerGroup) {
  const test::Outcome r = doctor();
  cv::Mat modules, big;
  cv::QRCodeEncoder::create()->encode("probe", modules);
  cv::resize(modules, big, {}, 6, 6, cv::INTER_NEAREST);
  cv::copyMakeBorder(big, big, 24, 24, 24, 24, cv::BORDER_CONSTANT, 255);
  const bool cv_decodes = !cv::QRCodeDetector().detectAndDecode(big).empty();
  for (const char* group : {"qr", "1d", "datamatrix"}) {
    const std::string lead = std::string("\nbarcode ") + group;
    const auto at = r.out.find(lead);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    if (std::string(group) == "qr")
      EXPECT_EQ(line.find("(opencv-qr cannot decode)") != std::string::npos, !cv_decodes) << line;
  }
}

// OpenCV's 1-D reader is a plug-in of its own: without it (or without OpenCV's contrib modules,
// which only it links) the back end is absent and the rest works.
TEST_F(Doctor, OneDimensionalReaderPresentOnlyWithItsPlugin) {
  const auto line_of = [](const std::string& out) {
    const auto at = out.find("\nbarcode 1d");
    return at == std::string::npos ? std::string() : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  };
  const test::Outcome with = doctor();
  ASSERT_EQ(with.code, 0) << with.err;
  EXPECT_NE(line_of(with.out).find("opencv-barcode"), std::string::npos) << with.out;
  const test::Outcome without = doctor("OSTRA_BARCODE1D_PLUGIN=" + (tmp_ / "none/libostra_barcode1d.so").string());
  ASSERT_EQ(without.code, 0) << without.err;
  EXPECT_NE(line_of(without.out), "") << without.out;
  EXPECT_EQ(line_of(without.out).find("opencv-barcode"), std::string::npos) << without.out;
}

TEST_F(Doctor, PyTorchAsTheInterpreterAnswers) {
  struct Case {
    std::string answer;
    std::string line;
  };
  const Case cases[] = {
      {R"({"installed": false})", "PyTorch         not found"},
      {R"({"installed": true, "loads": true, "version": "2.3.0", "cuda": false})", "PyTorch         2.3.0 (cpu)"},
      {R"({"installed": true, "loads": true, "version": "2.3.0", "cuda": true, "gpu_name": "RTX"})",
       "PyTorch         2.3.0 (gpu, RTX)"},
      {R"({"installed": true, "loads": false, "error": "libcudnn missing"})",
       "PyTorch         broken - libcudnn missing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const test::Outcome r = doctor("OSTRA_PYTHON=" + interpreter("python" + std::to_string(n++), c.answer));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
  }
}

TEST_F(Doctor, ModulesSayWhatMakesThemUsable) {
  const test::Outcome before = doctor();
  EXPECT_TRUE(has_line(before.out, "anomaly: ok")) << before.out;
  // The folder the import really writes: the module's folder of the weights cache.
  EXPECT_TRUE(has_line(before.out, "object_detect: not usable - ostra models import <folder> --module detect (into " +
                                       (tmp_ / "cache/models/v1/detect").string() + ")"))
      << before.out;
  test::write_file(tmp_ / "weights/detect/dfine_m_coco.onnx", "onnx bytes");
  const test::Outcome after = doctor();
  EXPECT_TRUE(has_line(after.out, "object_detect: ok")) << after.out;
}

// vazud has no inference here, and without its training program nothing else about training
// matters: that is the first thing said.
TEST_F(Doctor, VazudSaysWhatItCannotDo) {
  for (const char* d : {"sam", "imagenet", "logic"}) fs::create_directories(tmp_ / d);
  test::write_file(tmp_ / "teacher.pth", "weights");
  const test::Outcome r = doctor("OSTRA_VAZUD_SAM_DIR=" + (tmp_ / "sam").string() +
                                 " OSTRA_VAZUD_TEACHER=" + (tmp_ / "teacher.pth").string() +
                                 " OSTRA_VAZUD_IMAGENET=" + (tmp_ / "imagenet").string() +
                                 " OSTRA_VAZUD_CKPT=" + (tmp_ / "logic").string());
  EXPECT_TRUE(has_line(r.out, "vazud: no inference in this build")) << r.out;
  const std::string lead = "\nvazud: cannot train - training entry point not found: ";
  const auto at = r.out.find(lead);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string path = r.out.substr(at + lead.size(), r.out.find('\n', at + 1) - at - lead.size());
  EXPECT_TRUE(path.ends_with("/data/vazud/_train/vazud_train_entry")) << path;
  // Also before a site file that cannot be read.
  test::write_file(tmp_ / "config/site.yaml", "vazud: [unclosed\n");
  EXPECT_NE(doctor().out.find(lead), std::string::npos);
}

TEST_F(Doctor, EachVazudAssetPathSaysWhereItCameFrom) {
  const std::string ostra = with_training_program();
  const test::Outcome unset = doctor("", ostra);
  EXPECT_TRUE(has_line(unset.out, "vazud: cannot train - pretrained_dir is not set (ostra models link <folder>, or "
                                  "OSTRA_VAZUD_SAM_DIR)"))
      << unset.out;
  EXPECT_TRUE(has_line(unset.out, "  pretrained_dir   not set")) << unset.out;
  EXPECT_TRUE(has_line(unset.out, "  logic_ckpt_dir   not set")) << unset.out;

  test::write_file(tmp_ / "config/site.yaml",
                   "vazud:\n  teacher_weights: /srv/teacher.pth\n  pretrained_dir: /srv/from-file\n");
  const test::Outcome r = doctor("OSTRA_VAZUD_SAM_DIR=" + (tmp_ / "sam").string() +
                                 " OSTRA_VAZUD_CKPT=" + (tmp_ / "logic").string(), ostra);
  EXPECT_TRUE(has_line(r.out, "  pretrained_dir   " + (tmp_ / "sam").string() + " (OSTRA_VAZUD_SAM_DIR)")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  teacher_weights  /srv/teacher.pth (site.yaml)")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  imagenet_path    not set")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  logic_ckpt_dir   " + (tmp_ / "logic").string() + " (OSTRA_VAZUD_CKPT)")) << r.out;
  EXPECT_TRUE(has_line(r.out, "vazud: cannot train - pretrained_dir path does not exist: " + (tmp_ / "sam").string()))
      << r.out;
}

// Every asset in place: what stops training now is the preflight's own finding (here: the
// interpreter lacks the training components).
TEST_F(Doctor, WithTheAssetsInPlaceThePreflightSpeaks) {
  for (const char* d : {"sam", "imagenet", "logic"}) fs::create_directories(tmp_ / d);
  test::write_file(tmp_ / "teacher.pth", "weights");
  const std::string assets = "OSTRA_VAZUD_SAM_DIR=" + (tmp_ / "sam").string() +
                             " OSTRA_VAZUD_TEACHER=" + (tmp_ / "teacher.pth").string() +
                             " OSTRA_VAZUD_IMAGENET=" + (tmp_ / "imagenet").string() +
                             " OSTRA_VAZUD_CKPT=" + (tmp_ / "logic").string();
  const std::string python = interpreter(
      "python-bare", R"({"missing": ["timm"], "runtime": "missing", "error": "", "cuda": false, "free": 0, "total": 0, "name": ""})");
  const std::string ostra = with_training_program();
  const test::Outcome r = doctor(assets + " OSTRA_PYTHON=" + python, ostra);
  EXPECT_EQ(r.code, 0);
  const auto at = r.out.find("\nvazud: cannot train - ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nvazud: cannot train - vazud training needs the following packages: timm\n", at), at) << r.out;

  // A GPU with room and every component: nothing is missing (when this disk has the room too).
  const std::string ready = interpreter(
      "python-ready", R"({"missing": [], "runtime": "ok", "error": "", "cuda": true, "free": 24000000000, "total": 24000000000, "name": "GPU"})");
  std::error_code ec;
  if (fs::space(tmp_.path(), ec).available < (std::uintmax_t{4} << 30)) GTEST_SKIP() << "less than 4 GiB free here";
  const test::Outcome ok = doctor(assets + " OSTRA_PYTHON=" + ready, ostra);
  EXPECT_TRUE(has_line(ok.out, "vazud: can train")) << ok.out;
}

}  // namespace
}  // namespace ostra
