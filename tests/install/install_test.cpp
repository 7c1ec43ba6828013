// The installed copy and the Debian package, as a site gets them: `cmake --install` of this
// build into a fresh prefix (nothing else copied) and `scripts/package`, then the programs run
// from there with a fresh home folder and none of the development tree's variables.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e/served.h"
#include "support/support.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Finished {
  std::optional<int> code;  // none: still running at the limit (then killed)
  std::string out;          // standard output and standard error, joined
};

// `argv` to its end (at most `limit`), with `env` as its whole environment.
Finished run(const std::vector<std::string>& argv, const EnvMap& env, std::chrono::seconds limit = 120s) {
  ChildOptions o;
  o.argv = argv;
  o.env = env;
  ChildProcess child(o);
  Finished r;
  std::thread reader([&] {
    while (auto line = child.read_line()) r.out += *line + "\n";
  });
  r.code = child.wait_for(limit);
  if (!r.code) child.terminate();
  reader.join();
  return r;
}

// This process's environment without what would point a program at the development tree or
// this user's folders, with `home` as the home folder.
EnvMap site_env(const fs::path& home) {
  EnvMap env = environment_copy();
  for (auto it = env.begin(); it != env.end();)
    it = it->first.rfind("OSTRA_", 0) == 0 || it->first.rfind("XDG_", 0) == 0 ||
                 it->first.rfind("GENICAM_", 0) == 0 || it->first == "LD_LIBRARY_PATH"
             ? env.erase(it)
             : std::next(it);
  env["HOME"] = home.string();
  return env;
}

bool has_line(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The RUNPATH entry of an ELF file as readelf shows it, empty when it has none.
std::string runpath(const fs::path& elf) {
  std::string out;
  test::run_command("readelf -d '" + elf.string() + "'", &out);
  std::smatch m;
  return std::regex_search(out, m, std::regex(R"(\(RUNPATH\)\s+Library runpath: \[([^\]]*)\])")) ? m[1].str() : "";
}

// The installed program answers the checks a site runs first, on its own files only.
void expect_installed_copy_works(const fs::path& prefix, const fs::path& home) {
  const std::string ostra = (prefix / "bin/ostra").string();
  const fs::path data = prefix / "share/ostra/data";
  const EnvMap env = site_env(home);

  const Finished version = run({ostra, "--version"}, env);
  EXPECT_EQ(version.code, 0) << version.out;
  EXPECT_NE(version.out.find(OSTRA_VERSION), std::string::npos) << version.out;

  const Finished status = run({ostra, "models", "status"}, env);
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_EQ(status.out.find("missing from the package"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("patchcore: "), std::string::npos) << status.out;

  // ONNX Runtime by its bare name: only the program's RUNPATH can find the private copy.
  EnvMap bare = env;
  bare["OSTRA_ONNXRUNTIME_LIB"] = "libonnxruntime.so.1";
  const Finished doctor = run({ostra, "doctor"}, bare);
  EXPECT_EQ(doctor.code, 0) << doctor.out;
  EXPECT_TRUE(has_line(doctor.out, "data            " + data.string() + " (installed)")) << doctor.out;
  EXPECT_NE(doctor.out.find("\nONNX Runtime    1."), std::string::npos) << doctor.out;
  EXPECT_TRUE(has_line(doctor.out, "GenICam         plug-in found, 0 producer(s)")) << doctor.out;
  EnvMap no_runtime = env;
  no_runtime["OSTRA_ONNXRUNTIME_LIB"] = (home / "none" / "libonnxruntime.so.1").string();
  const Finished without = run({ostra, "doctor"}, no_runtime);
  EXPECT_TRUE(has_line(without.out, "ONNX Runtime    missing - reinstall the ostra package")) << without.out;
  // An installed copy keeps its files in the user's folders, never in a development tree.
  EXPECT_TRUE(has_line(doctor.out, "artifacts       " + (home / ".local/share/ostra/artifacts").string()))
      << doctor.out;

  EnvMap serve_env = env;
  serve_env["GENICAM_GENTL64_PATH"] = (home / "no-producers").string();
  e2e::Served served({"--port", "0"}, serve_env, ostra);
  ASSERT_GT(served.port(), 0) << served.output();
  const auto [code, body] = served.call("GET", "/health");
  EXPECT_EQ(code, 200) << body.dump() << served.output();
  EXPECT_EQ(served.stop(), 0) << served.output();
}

TEST(Install, InstalledPrefixRunsOnItsOwn) {
  test::TempDir tmp;
  const fs::path prefix = tmp / "prefix";
  const Finished install = run({OSTRA_CMAKE_COMMAND, "--install", OSTRA_BINARY_DIR, "--prefix", prefix.string()},
                          environment_copy(), 300s);
  ASSERT_EQ(install.code, 0) << install.out;

  for (const char* f : {"bin/ostra", "share/ostra/data/weights_manifest.json", "lib/ostra/libonnxruntime.so.1",
                        "lib/ostra/libostra_genicam.so", "lib/systemd/system/ostra.service",
                        "lib/sysusers.d/ostra.conf", "lib/udev/rules.d/70-ostra-usb3vision.rules",
                        "share/doc/ostra/copyright"})
    EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f;
  EXPECT_TRUE(fs::is_directory(prefix / "share/ostra/data/vazud/_train"));
  EXPECT_EQ(runpath(prefix / "bin/ostra"), "$ORIGIN/../lib/ostra");
  // The unit names the program where this install put it.
  EXPECT_NE(test::read_file(prefix / "lib/systemd/system/ostra.service")
                .find("\nExecStart=" + (prefix / "bin/ostra").string() + " serve $OSTRA_SERVE_OPTIONS\n"),
            std::string::npos);

  fs::create_directories(tmp / "home");
  expect_installed_copy_works(prefix, tmp / "home");
}

// The control fields and file list of the package, then its program run from the unpacked files.
TEST(Package, DebHoldsTheProgramItsDataItsServiceAndPrivateOnnxRuntime) {
  test::TempDir tmp;
  EnvMap env = environment_copy();
  env["OSTRA_BUILD_DIR"] = OSTRA_BINARY_DIR;
  env["OSTRA_PACKAGE_DIR"] = (tmp / "out").string();
  const Finished package = run({std::string(OSTRA_SOURCE_DIR) + "/scripts/package"}, env, 600s);
  ASSERT_EQ(package.code, 0) << package.out;
  const fs::path deb = tmp / "out" / (std::string("ostra_") + OSTRA_VERSION + "_amd64.deb");
  ASSERT_TRUE(fs::is_regular_file(deb)) << package.out;
  EXPECT_NE(package.out.find(deb.string()), std::string::npos) << "the script names the file it made";

  const auto field = [&](const std::string& name) {
    std::string out;
    test::run_command("dpkg-deb -f '" + deb.string() + "' " + name, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  EXPECT_EQ(field("Package"), "ostra");
  EXPECT_EQ(field("Version"), OSTRA_VERSION);
  EXPECT_EQ(field("Architecture"), "amd64");
  const std::string depends = field("Depends");
  for (const char* lib : {"libopencv-core", "libopencv-imgcodecs", "libmodbus", "libopenblas", "libaravis",
                          "libc6", "libstdc++6"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;

  std::string info;
  test::run_command("dpkg-deb -I '" + deb.string() + "'", &info);
  for (const char* script : {"postinst", "prerm", "postrm"})
    EXPECT_TRUE(std::regex_search(info, std::regex(std::string(R"(\d+ bytes,\s+\d+ lines\s+\*\s+)") + script)))
        << script << " executable in\n" << info;

  std::string listing;
  test::run_command("dpkg-deb -c '" + deb.string() + "'", &listing);
  for (const char* f : {"./usr/bin/ostra", "./usr/share/ostra/data/weights_manifest.json",
                        "./usr/lib/ostra/libonnxruntime.so.1", "./usr/lib/ostra/libostra_genicam.so",
                        "./usr/lib/systemd/system/ostra.service", "./usr/lib/sysusers.d/ostra.conf",
                        "./usr/lib/udev/rules.d/70-ostra-usb3vision.rules", "./usr/share/doc/ostra/copyright"})
    EXPECT_TRUE(std::regex_search(listing, std::regex(std::string(" ") + f + "\n"))) << f << " in\n" << listing;
  EXPECT_EQ(listing.find("third_party"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("/include/"), std::string::npos) << listing;

  // Unpacked: the service runs the packaged program, and that program finds its own files.
  const fs::path root = tmp / "root";
  ASSERT_EQ(test::run_command("dpkg-deb -x '" + deb.string() + "' '" + root.string() + "'"), 0);
  const std::string unit = test::read_file(root / "usr/lib/systemd/system/ostra.service");
  for (const char* line : {"ExecStart=/usr/bin/ostra serve $OSTRA_SERVE_OPTIONS", "User=ostra",
                           "Environment=OSTRA_CONFIG_DIR=/etc/ostra", "Restart=on-failure", "NoNewPrivileges=yes",
                           "ProtectSystem=strict", "ReadWritePaths=/etc/ostra", "PrivateTmp=yes", "StateDirectory=ostra"})
    EXPECT_TRUE(has_line(unit, line)) << line;
  // systemd reads every key of the unit (an unknown or misplaced key is reported, not fatal);
  // the unpacked program stands in for /usr/bin/ostra.
  std::string checked = unit;
  if (const auto at = checked.find("=/usr/bin/ostra "); at != std::string::npos)
    checked.replace(at, 15, "=" + (root / "usr/bin/ostra").string());
  test::write_file(tmp / "ostra.service", checked);
  std::string verify;
  EXPECT_EQ(test::run_command("systemd-analyze verify --man=no '" + (tmp / "ostra.service").string() + "' 2>&1", &verify), 0)
      << verify;
  EXPECT_EQ(verify, "");
  EXPECT_EQ(runpath(root / "usr/bin/ostra"), "$ORIGIN/../lib/ostra");
  fs::create_directories(tmp / "home");
  expect_installed_copy_works(root / "usr", tmp / "home");
}

}  // namespace
}  // namespace ostra
