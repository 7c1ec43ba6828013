// `ostra models status` and `download` on the shipped manifest, run as the operator runs them:
// the executable in a child process with its own cache and weights folders.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using ostra::test::run_command;

class ModelsStatus : public ::testing::Test {
 protected:
  // Runs `ostra models <args>` with both outputs captured; returns the exit code.
  int models(const std::string& args, std::string* out) {
    return run_command("env -u OSTRA_CONFIG -u OSTRA_VAZUD_SAM_DIR -u OSTRA_VAZUD_TEACHER -u OSTRA_VAZUD_IMAGENET "
                       "-u OSTRA_VAZUD_CKPT OSTRA_CONFIG_DIR=" + (tmp_ / "config").string() +
                           " OSTRA_CACHE_DIR=" + (tmp_ / "cache").string() +
                           " OSTRA_WEIGHTS_DIR=" + (tmp_ / "weights").string() + " " +
                           OSTRA_BINARY_DIR + "/ostra models " + args + " 2>&1",
                       out);
  }
  fs::path hand(const std::string& module, const std::string& file) const {
    return tmp_ / "weights" / module / file;
  }
  ostra::test::TempDir tmp_;
};

// A fresh machine: nothing is ready, and each missing file says where it belongs.
TEST_F(ModelsStatus, NoFileMeansNotReadyWithWhereToPutIt) {
  std::string out;
  ASSERT_EQ(models("status", &out), 0) << out;
  EXPECT_EQ(out,
            "crane: missing\n"
            "  -  crane_cranep_visa.onnx  missing: put it at " +
                hand("crane", "crane_cranep_visa.onnx").string() + " or import it\n"
            "detect: missing\n"
            "  -  dfine_m_coco.onnx  missing: put it at " +
                hand("detect", "dfine_m_coco.onnx").string() + " or import it\n"
            "patchcore: missing\n"
            "  -  facebook__dinov2-small.onnx  missing: put it at " +
                hand("patchcore", "facebook__dinov2-small.onnx").string() + " or import it\n"
            "vazud: not installed\n"
            "  -  pretrained_dir  not set: ostra models link <folder>, or OSTRA_VAZUD_SAM_DIR\n"
            "  -  teacher_weights  not set: ostra models link <folder>, or OSTRA_VAZUD_TEACHER\n"
            "  -  imagenet_path  not set: ostra models link <folder>, or OSTRA_VAZUD_IMAGENET\n"
            "  -  logic_ckpt_dir  not set: ostra models link <folder>, or OSTRA_VAZUD_CKPT\n");
}

TEST_F(ModelsStatus, PlacedFileIsPresentButNotVerifiedAndVerifyRefusesIt) {
  ostra::test::write_file(hand("detect", "dfine_m_coco.onnx"), "onnx bytes");
  ostra::test::write_file(hand("patchcore", "facebook__dinov2-small.onnx"), "");  // not a model
  std::string out;
  ASSERT_EQ(models("status", &out), 0) << out;
  EXPECT_NE(out.find("detect: ready\n  ?  dfine_m_coco.onnx  " +
                     hand("detect", "dfine_m_coco.onnx").string() + "  present, not verified\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("patchcore: missing\n"), std::string::npos) << out;

  // The file is there and in use: only the check cannot be made, and nothing asks to place it.
  ASSERT_EQ(models("status --verify", &out), 1) << out;
  EXPECT_NE(out.find("error: no checksum is known for dfine_m_coco.onnx, so " +
                     hand("detect", "dfine_m_coco.onnx").string() + " cannot be verified (it is used as it is)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("place it"), std::string::npos) << out;

  // Without checksums nothing is fetched: one line per module says so and names the way that
  // works; without --module, every module that lacks a file, not only the first.
  ASSERT_EQ(models("download --module crane", &out), 1) << out;
  EXPECT_EQ(out, "crane: the weights manifest holds no checksums, so nothing is downloaded - copy the files in "
                 "with `ostra models import <folder> --module crane`\n");
  ASSERT_EQ(models("download", &out), 1) << out;
  for (const char* module : {"crane", "patchcore"})
    EXPECT_NE(out.find(std::string(module) + ": the weights manifest holds no checksums, so nothing is downloaded - "
                       "copy the files in with `ostra models import <folder> --module " + module + "`\n"),
              std::string::npos)
        << module << " in\n" << out;
  EXPECT_EQ(out.find("detect: the weights manifest"), std::string::npos) << "detect's file is present\n" << out;
}

// A file just imported is found in the cache and reported as there, unverified.
TEST_F(ModelsStatus, ImportedFileIsReadyWhereTheImportPutIt) {
  ostra::test::write_file(tmp_ / "usb/dfine_m_coco.onnx", "onnx bytes");
  std::string out;
  ASSERT_EQ(models("import " + (tmp_ / "usb").string() + " --module detect", &out), 0) << out;
  const fs::path imported = tmp_ / "cache/models/v1/detect/dfine_m_coco.onnx";
  EXPECT_EQ(ostra::test::read_file(imported), "onnx bytes");
  ASSERT_EQ(models("status", &out), 0) << out;
  EXPECT_NE(out.find("detect: ready\n  ?  dfine_m_coco.onnx  " + imported.string() + "  present, not verified\n"),
            std::string::npos)
      << out;
}

}  // namespace
