// The installed copy and the Debian package, as a site gets them: `cmake --install` of this
// build into a fresh prefix (nothing else copied) and `scripts/package`, then the programs run
// from there with a fresh home folder and none of the development tree's variables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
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

// A loopback port nobody listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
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

// Every pattern of every `Files:` field of a machine-readable copyright file is a path of the
// package (or a glob matching one): no "file:component" pseudo-paths, which no tool can read.
void expect_files_fields_are_path_patterns(const std::string& copyright, const fs::path& root) {
  std::istringstream lines(copyright);
  int fields = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Files:", 0) != 0) continue;
    ++fields;
    std::istringstream patterns(line.substr(6));
    for (std::string pattern; patterns >> pattern;) {
      std::string found;
      test::run_command("cd '" + root.string() + "' && for f in " + pattern + "; do [ -e \"$f\" ] && echo yes; done",
                        &found);
      EXPECT_NE(found.find("yes"), std::string::npos) << "Files: pattern " << pattern << " names no file of the package";
    }
  }
  EXPECT_GE(fields, 2) << copyright;
}

// systemd resets a folder of the unit's *Directory= to its *DirectoryMode= (0755 unless given)
// at every start: each one the unit names keeps 0750. The weights cache is no cache directory
// of the unit, which `systemctl clean --what=cache` empties.
void expect_service_folders_stay_private(const std::string& unit) {
  for (const char* kind : {"State", "Cache", "Logs", "Configuration", "Runtime"}) {
    const std::string key = std::string(kind) + "Directory=";
    if (unit.find("\n" + key) == std::string::npos) continue;
    EXPECT_TRUE(has_line(unit, std::string(kind) + "DirectoryMode=0750")) << key << " without its mode 0750";
  }
  EXPECT_TRUE(has_line(unit, "StateDirectory=ostra"));
  EXPECT_EQ(unit.find("\nCacheDirectory="), std::string::npos) << "imported weights would go with a cache clean";
}

// The value of `key=` in the unit's text, none when the unit does not set it.
std::optional<std::string> unit_value(const std::string& unit, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(unit, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return std::nullopt;
  return m[2].str();
}

// systemd refuses a start once more than StartLimitBurst= starts (by hand, by an upgrade or
// after a crash alike) fell within StartLimitIntervalSec= (defaults 5 and 10 s), and the unit
// then stays failed until reset-failed: 10 restarts within 2 minutes must never get there.
// A crash loop is bounded by the pause before each restart instead.
void expect_restarts_never_trip_the_start_limit(const std::string& unit) {
  const std::string interval = unit_value(unit, "StartLimitIntervalSec").value_or("10s");
  const int burst = std::stoi(unit_value(unit, "StartLimitBurst").value_or("5"));
  EXPECT_TRUE(interval == "0" || interval == "infinity" || burst >= 10)
      << "StartLimitIntervalSec=" << interval << " StartLimitBurst=" << burst << " trips at restart " << burst + 1;
  const std::string pause = unit_value(unit, "RestartSec").value_or("100ms");
  EXPECT_TRUE(std::regex_match(pause, std::regex(R"([1-9][0-9]*s)"))) << "a crash loop unbounded: RestartSec=" << pause;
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
  // It names where a site file starts from and where the service's options and token go.
  EXPECT_TRUE(has_line(doctor.out, "settings file   none, defaults (an example: " +
                                       (prefix / "share/ostra/site.yaml.example").string() + ")"))
      << doctor.out;
  EXPECT_TRUE(std::regex_search(doctor.out, std::regex(R"(\nservice env +(/etc/default/ostra \(root's|none - .* /etc/default/ostra\n))")))
      << doctor.out;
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
                        "lib/ostra/libostra_genicam.so", "lib/ostra/libostra_barcode1d.so",
                        "lib/systemd/system/ostra.service",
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

// The Maintainer field is a real person or team: no placeholder, and no package without one.
TEST(PackageScript, RefusesWithoutARealMaintainer) {
  test::TempDir tmp;
  // A copy outside any git checkout, so git has no identity to offer either.
  fs::create_directories(tmp / "tree/scripts");
  fs::copy_file(fs::path(OSTRA_SOURCE_DIR) / "scripts/package", tmp / "tree/scripts/package");
  EnvMap env = site_env(tmp.path());
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["OSTRA_PACKAGE_DIR"] = (tmp / "out").string();
  for (const char* maintainer : {"", "ostra developers <ostra@localhost>", "nobody"}) {
    env["OSTRA_MAINTAINER"] = maintainer;
    const Finished r = run({(tmp / "tree/scripts/package").string()}, env, 60s);
    EXPECT_EQ(r.code, 2) << maintainer << "\n" << r.out;
    EXPECT_NE(r.out.find("package: no maintainer: set OSTRA_MAINTAINER"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(tmp / "out/ostra_" OSTRA_VERSION "-1_amd64.deb"));
}

// The newest modification time among `paths` (folders searched through).
fs::file_time_type newest(const std::vector<fs::path>& paths) {
  fs::file_time_type t = fs::file_time_type::min();
  for (const fs::path& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file(ec)) t = std::max(t, e.last_write_time(ec));
    } else if (fs::exists(p, ec)) {
      t = std::max(t, fs::last_write_time(p, ec));
    }
  }
  return t;
}

// The package, made by scripts/package with a maintainer of its own. Each test runs in its own
// process, so the package is kept in the build folder and made again only when something it
// holds is newer (one maker at a time).
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const fs::path out = fs::path(OSTRA_BINARY_DIR) / "package-test";
    fs::create_directories(out);
    deb_ = out / (std::string("ostra_") + OSTRA_VERSION + "-1_amd64.deb");
    const int lock = ::open((out / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    const fs::path src(OSTRA_SOURCE_DIR), bin(OSTRA_BINARY_DIR);
    std::error_code ec;
    const bool fresh = fs::exists(deb_, ec) &&
                       newest({bin / "ostra", bin / "libostra_genicam.so", bin / "libostra_barcode1d.so",
                               src / "scripts/package", src / "packaging", src / "data", src / "README.md",
                               src / "cmake/OstraInstall.cmake"}) < fs::last_write_time(deb_, ec);
    if (fresh) {
      made_ = new Finished{0, deb_.string() + "\n"};
    } else {
      fs::remove(deb_, ec);
      EnvMap env = environment_copy();
      env["OSTRA_BUILD_DIR"] = OSTRA_BINARY_DIR;
      env["OSTRA_PACKAGE_DIR"] = out.string();
      env["OSTRA_MAINTAINER"] = MAINTAINER;
      made_ = new Finished(run({src.string() + "/scripts/package"}, env, 900s));
    }
    ::close(lock);
  }
  static void TearDownTestSuite() {
    delete made_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_EQ(made_->code, 0) << made_->out;
    ASSERT_TRUE(fs::is_regular_file(deb_)) << made_->out;
  }
  static std::string field(const std::string& name) {
    std::string out;
    test::run_command("dpkg-deb -f '" + deb_.string() + "' " + name, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The package's files under `root`, as dpkg-deb unpacks them.
  static void unpack(const fs::path& root) {
    ASSERT_EQ(test::run_command("dpkg-deb -x '" + deb_.string() + "' '" + root.string() + "'"), 0);
  }

  static constexpr const char* MAINTAINER = "Line Test <line-test@ostra.example.org>";
  static inline test::TempDir* dir_ = nullptr;
  static inline Finished* made_ = nullptr;
  static inline fs::path deb_;
};

// A root of its own with a dpkg database, into which `dpkg --root` installs packages (the
// maintainer scripts run without chroot, on that root), and the user ostra the package's postinst
// would make on the running system. Root only.
class PackageRoot {
 public:
  explicit PackageRoot(const fs::path& root) : root_(root) {
    if (test::run_command("getent passwd ostra >/dev/null") != 0) {
      EXPECT_EQ(test::run_command("useradd --system --user-group --home-dir /var/lib/ostra --no-create-home "
                                  "--shell /usr/sbin/nologin ostra"),
                0);
    }
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
      fs::create_directories(root / d);
    test::write_file(root / "var/lib/dpkg/status", "");
    // The user ostra walks into the root's folders (the temporary folder holding it included).
    ::chmod(root.parent_path().c_str(), 0755);
    ::chmod(root.c_str(), 0755);
  }
  // `dpkg <args>` against the root; its output in `out`.
  int dpkg(const std::string& args, std::string* out) const {
    return test::run_command("dpkg --root='" + root_.string() +
                                 "' --force-script-chrootless --force-depends --force-confnew --log=/dev/null " +
                                 args + " 2>&1 </dev/null",
                             out);
  }
  // `command` run by sh as the user ostra; its exit status.
  static int as_ostra(const std::string& command) {
    return test::run_command("setpriv --reuid=ostra --regid=ostra --init-groups -- sh -c '" + command +
                             "' >/dev/null 2>&1");
  }
  fs::path operator/(const std::string& p) const { return root_ / p; }

 private:
  fs::path root_;
};

// The control fields and file list of the package, then its program run from the unpacked files.
TEST_F(Package, DebHoldsTheProgramItsDataItsServiceAndPrivateOnnxRuntime) {
  EXPECT_NE(made_->out.find(deb_.string()), std::string::npos) << "the script names the file it made";
  EXPECT_EQ(field("Package"), "ostra");
  EXPECT_EQ(field("Version"), std::string(OSTRA_VERSION) + "-1");
  EXPECT_EQ(field("Architecture"), "amd64");
  EXPECT_EQ(field("Maintainer"), MAINTAINER);
  const std::string depends = field("Depends");
  for (const char* lib : {"libopencv-core", "libopencv-imgcodecs", "libmodbus", "libopenblas", "libaravis",
                          "libc6", "libstdc++6"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;
  // OpenCV's contrib modules (Qt, GTK and Mesa with them) only for the 1-D reader's plug-in.
  EXPECT_EQ(depends.find("libopencv-contrib"), std::string::npos) << depends;
  EXPECT_NE(field("Recommends").find("libopencv-contrib406"), std::string::npos) << field("Recommends");
  std::string description;
  test::run_command("dpkg-deb -f '" + deb_.string() + "' Description", &description);
  std::istringstream lines(description);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;

  std::string info;
  test::run_command("dpkg-deb -I '" + deb_.string() + "'", &info);
  for (const char* script : {"postinst", "prerm", "postrm"})
    EXPECT_TRUE(std::regex_search(info, std::regex(std::string(R"(\d+ bytes,\s+\d+ lines\s+\*\s+)") + script)))
        << script << " executable in\n" << info;
  std::string conffiles;
  test::run_command("dpkg-deb --ctrl-tarfile '" + deb_.string() + "' | tar -xO ./conffiles", &conffiles);
  // One conffile, root's; nothing of the package in the service user's /etc/ostra.
  EXPECT_EQ(conffiles, "/etc/default/ostra\n");

  std::string listing;
  test::run_command("dpkg-deb -c '" + deb_.string() + "'", &listing);
  for (const char* f : {"./usr/bin/ostra", "./usr/share/ostra/data/weights_manifest.json",
                        "./usr/lib/ostra/libonnxruntime.so.1", "./usr/lib/ostra/libostra_genicam.so",
                        "./usr/lib/ostra/libostra_barcode1d.so", "./usr/lib/systemd/system/ostra.service",
                        "./usr/lib/sysusers.d/ostra.conf", "./usr/lib/udev/rules.d/70-ostra-usb3vision.rules",
                        "./usr/share/doc/ostra/copyright", "./usr/share/doc/ostra/changelog.Debian.gz",
                        "./usr/share/man/man1/ostra.1.gz", "./usr/share/ostra/site.yaml.example"})
    EXPECT_TRUE(std::regex_search(listing, std::regex(std::string(" ") + f + "\n"))) << f << " in\n" << listing;
  // The token's file is root's alone.
  EXPECT_TRUE(std::regex_search(listing, std::regex(R"(\n-rw------- root/root .* \./etc/default/ostra\n)"))) << listing;
  EXPECT_EQ(listing.find(" ./etc/ostra"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("third_party"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("/include/"), std::string::npos) << listing;

  // Unpacked: the service runs the packaged program, and that program finds its own files.
  const fs::path root = *dir_ / "root";
  unpack(root);
  const std::string copyright = test::read_file(root / "usr/share/doc/ostra/copyright");
  for (const char* part : {"CLI11", "nlohmann-json", "License: BSD-3-clause", "License: BSL-1.0", "License: curl",
                           "Dawn (the WebGPU implementation", "Tint", "The Dawn & Tint Authors", "Vulkan headers",
                           "SPIR-V headers", "License: MIT-Khronos"})
    EXPECT_NE(copyright.find(part), std::string::npos) << part;
  EXPECT_EQ(copyright.find("/usr/share/doc/ostra/onnxruntime"), std::string::npos) << "names no absent folder";
  expect_files_fields_are_path_patterns(copyright, root);
  const std::string unit = test::read_file(root / "usr/lib/systemd/system/ostra.service");
  for (const char* line : {"ExecStart=/usr/bin/ostra serve $OSTRA_SERVE_OPTIONS", "User=ostra",
                           "Environment=OSTRA_CONFIG_DIR=/etc/ostra", "Restart=on-failure", "NoNewPrivileges=yes",
                           "ProtectSystem=strict", "ReadWritePaths=/etc/ostra", "PrivateTmp=yes", "StateDirectory=ostra",
                           "SystemCallFilter=@system-service", "RestrictNamespaces=yes", "LockPersonality=yes",
                           "MemoryDenyWriteExecute=yes", "Environment=OSTRA_CACHE_DIR=/var/lib/ostra/cache",
                           "EnvironmentFile=-/etc/default/ostra", "RestartSec=5s"})
    EXPECT_TRUE(has_line(unit, line)) << line;
  expect_service_folders_stay_private(unit);
  expect_restarts_never_trip_the_start_limit(unit);
  // The man page tells what --help does not: the environment, the files, the service.
  std::string man;
  test::run_command("zcat '" + (root / "usr/share/man/man1/ostra.1.gz").string() + "'", &man);
  for (const char* section : {".SH ENVIRONMENT", ".SH FILES", ".SH SERVICE"})
    EXPECT_NE(man.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  for (const char* name : {"/etc/ostra/site.yaml", "/etc/default/ostra", "/usr/share/ostra/site.yaml.example",
                           "OSTRA_CACHE_DIR", "journalctl", "78/CONFIG"})
    EXPECT_NE(man.find(name), std::string::npos) << name;
  EXPECT_EQ(runpath(root / "usr/bin/ostra"), "$ORIGIN/../lib/ostra");
  fs::create_directories(*dir_ / "home");
  expect_installed_copy_works(root / "usr", *dir_ / "home");
}

// The copyright file names every component the bundled ONNX Runtime holds. Its C++ components
// show in the namespaces of its type names (typeinfo and mangled names: N<length><namespace>);
// its C libraries by texts of their own. A namespace seen often that no row below knows is a
// component added by a newer build: it must be named in the copyright file and here.
TEST_F(Package, CopyrightNamesEveryComponentOfTheBundledRuntime) {
  const fs::path root = *dir_ / "copyright-root";
  unpack(root);
  const std::string copyright = test::read_file(root / "usr/share/doc/ostra/copyright");
  std::string text;
  ASSERT_EQ(test::run_command("strings -a '" + (root / "usr/lib/ostra/libonnxruntime.so.1").string() + "'", &text), 0);

  struct Component {
    const char* marker;  // in the library's strings (a namespace: its name)
    const char* named;   // in the copyright file
  };
  const Component namespaces[] = {
      {"onnxruntime", "ONNX Runtime: MIT"},  {"onnx", "onnx: Apache-2.0"},
      {"dawn", "Dawn (the WebGPU"},          {"tint", "Tint"},
      {"Microsoft", "1DS C++ SDK"},          {"google", "protobuf: BSD-3-clause"},
      {"re2", "re2: BSD-3-clause"},          {"nlohmann", "nlohmann-json: MIT"},
      {"absl", "abseil-cpp: Apache-2.0"},    {"onnx_transpose_optimization", "ONNX Runtime: MIT"},
  };
  const Component c_libraries[] = {
      {"sqlite_source_id", "SQLite 3.53.2 (the telemetry client's store): public-domain"},
      {"Microsoft12Applications6Events", "Microsoft::Applications::Events"},
      {"invalid distance too far back", "zlib (the telemetry client's upload compression): Zlib"},
      {"libcurl", "curl: curl"},
      {"mbedtls", "mbedtls: Apache-2.0"},
      {"cpuinfo", "cpuinfo: BSD-2-clause"},
  };
  for (const Component& c : c_libraries) {
    if (text.find(c.marker) == std::string::npos) continue;  // a build without it
    EXPECT_NE(copyright.find(c.named), std::string::npos) << c.marker << " is in the library: name " << c.named;
  }
  for (const char* license : {"License: Zlib", "License: public-domain", "May you share freely"})
    EXPECT_NE(copyright.find(license), std::string::npos) << license;

  // The outermost namespace of each name that begins a string (a type name) or a mangled
  // symbol (_ZN), seen at least 3 times: rarer matches are bytes that happen to read so.
  // (The library's strings are tens of megabytes: read by hand, not by std::regex.)
  std::map<std::string, int> seen;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  for (std::size_t at = text.find('N'); at != std::string::npos; at = text.find('N', at + 1)) {
    if (at != 0 && text[at - 1] != '\n' && !(at >= 2 && text.compare(at - 2, 2, "_Z") == 0)) continue;
    std::size_t i = at + 1, n = 0;
    while (i < text.size() && is_digit(text[i]) && i - at <= 2) n = n * 10 + (text[i++] - '0');
    if (i == at + 1 || n < 2 || i + n > text.size() || is_digit(text[i])) continue;
    bool word = !is_digit(text[i]);
    for (std::size_t k = i; word && k < i + n; ++k) word = is_word(text[k]);
    if (word) ++seen[text.substr(i, n)];
  }
  for (const auto& [name, count] : seen) {
    if (count < 3) continue;
    const auto known = std::find_if(std::begin(namespaces), std::end(namespaces),
                                    [&](const Component& c) { return name == c.marker; });
    if (known == std::end(namespaces)) {
      ADD_FAILURE() << "namespace " << name << " (" << count << " type names) belongs to no component the copyright names";
      continue;
    }
    EXPECT_NE(copyright.find(known->named), std::string::npos) << name << ": " << known->named;
  }
  EXPECT_GE(seen["onnxruntime"], 3) << "the reading of type names found nothing";
}

// No path of the machine that built it: neither the checkout nor the build folder.
TEST_F(Package, TheProgramHoldsNoPathOfTheBuild) {
  const fs::path root = *dir_ / "strings-root";
  unpack(root);
  for (const char* f : {"usr/bin/ostra", "usr/lib/ostra/libostra_genicam.so", "usr/lib/ostra/libostra_barcode1d.so"}) {
    std::string text;
    ASSERT_EQ(test::run_command("strings -a '" + (root / f).string() + "'", &text), 0) << f;
    EXPECT_EQ(text.find(OSTRA_SOURCE_DIR), std::string::npos) << f << " names " << OSTRA_SOURCE_DIR;
    EXPECT_EQ(text.find(OSTRA_BINARY_DIR), std::string::npos) << f << " names " << OSTRA_BINARY_DIR;
  }
}

// Why the service refused to start reaches the journal as an error: with standard error the
// journal's stream (JOURNAL_STREAM names it), every line of the refusal carries the priority
// prefix "<3>", so `journalctl -u ostra -p err` shows it. The journal stream is stood in for by
// a file, the way systemd names its socket to the service. A refused configuration ends with a
// status of its own, which the unit does not restart; a port in use is no configuration fault
// and is retried.
TEST_F(Package, ARefusedStartIsAnErrorForTheJournal) {
  const fs::path root = *dir_ / "refusal-root";
  unpack(root);
  const fs::path ostra = root / "usr/bin/ostra";
  const std::string unit = test::read_file(root / "usr/lib/systemd/system/ostra.service");
  const std::optional<std::string> not_restarted = unit_value(unit, "RestartPreventExitStatus");
  ASSERT_TRUE(not_restarted) << unit;
  // A port this test holds, so that the server's bind fails.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port_in_use = "--port " + std::to_string(ntohs(addr.sin_port));
  struct Case {
    const char* name;
    const char* site;     // the site file's text
    std::string options;  // of ostra serve
    const char* reason;
    bool configuration;   // refused for good, not to be restarted
  };
  const Case cases[] = {
      {"open host without a token", "io: {}\n", "--host 0.0.0.0 --port 0", "refusing to serve on 0.0.0.0 without a token",
       true},
      {"site file not YAML", "io: [unclosed\n", "--port 0", "is not valid YAML", true},
      {"site file not a map", "- a\n- b\n", "--port 0", "must hold a map at its top level", true},
      {"port in use", "io: {}\n", port_in_use, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::write_file(tmp / "etc/site.yaml", c.site);
    const fs::path journal = tmp / "journal";
    test::write_file(journal, "");
    const std::string cmd = "cd '" + tmp.path().string() + "' && exec >>'" + journal.string() + "' 2>&1 && " +
                            "JOURNAL_STREAM=$(stat -c %d:%i '" + journal.string() + "') env -u OSTRA_CONFIG " +
                            "HOME='" + tmp.path().string() + "' OSTRA_CONFIG_DIR='" + (tmp / "etc").string() +
                            "' OSTRA_ARTIFACTS_DIR='" + (tmp / "art").string() + "' timeout 60 '" + ostra.string() +
                            "' serve " + c.options;
    const int status = test::run_command(cmd);
    const std::string logged = test::read_file(journal);
    if (c.configuration) {
      EXPECT_EQ(std::to_string(status), *not_restarted) << logged;
      EXPECT_NE(logged.find("<3>error: configuration refused (exit status " + *not_restarted +
                            ", which the service does not restart)"),
                std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(status, 1) << logged;
      EXPECT_EQ(logged.find("configuration refused"), std::string::npos) << logged;
    }
    EXPECT_NE(logged.find(std::string("<3>error: ")), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("error: ") != std::string::npos) {
        EXPECT_EQ(line.rfind("<3>", 0), 0u) << line;
      }
    }
  }
  ::close(held);
}

// Without /proc (a chroot, a container that does not mount it) the installed program still
// knows itself from the path it was started by: its data, ONNX Runtime and plug-ins are found,
// and nothing tells it to run a checkout's scripts/setup.
TEST_F(Package, TheInstalledProgramKnowsItselfWithoutProc) {
  if (geteuid() != 0 || test::run_command("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs a mount namespace of its own (root)";
  const fs::path root = *dir_ / "noproc-root";
  unpack(root);
  test::TempDir home;
  std::string out;
  EXPECT_EQ(test::run_command("unshare -m sh -c 'mount -t tmpfs none /proc && env -i PATH=/usr/bin:/bin HOME=" +
                                  home.path().string() + " GENICAM_GENTL64_PATH=" + (home / "none").string() + " " +
                                  (root / "usr/bin/ostra").string() + " doctor' 2>&1",
                              &out),
            0)
      << out;
  EXPECT_TRUE(has_line(out, "data            " + (root / "usr/share/ostra/data").string() + " (installed)")) << out;
  EXPECT_NE(out.find("\nONNX Runtime    1."), std::string::npos) << out;
  EXPECT_TRUE(has_line(out, "GenICam         plug-in found, 0 producer(s)")) << out;
  EXPECT_EQ(out.find("scripts/setup"), std::string::npos) << out;
}

TEST_F(Package, LintianFindsNoError) {
  if (test::run_command("command -v lintian >/dev/null") != 0) GTEST_SKIP() << "lintian is not installed";
  std::string out;
  test::run_command("lintian --pedantic --tag-display-limit 0 '" + deb_.string() + "' 2>&1", &out);
  std::cout << out;
  EXPECT_FALSE(std::regex_search(out, std::regex(R"((^|\n)E: )"))) << out;
}

// systemd reads every key of the unit (an unknown or misplaced key is reported, not fatal), and
// rates its exposure.
TEST_F(Package, UnitIsValidAndConfined) {
  if (test::run_command("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "systemd is not installed";
  const fs::path root = *dir_ / "unit-root";
  unpack(root);
  // The unpacked program stands in for /usr/bin/ostra.
  std::string unit = test::read_file(root / "usr/lib/systemd/system/ostra.service");
  if (const auto at = unit.find("=/usr/bin/ostra "); at != std::string::npos)
    unit.replace(at, 15, "=" + (root / "usr/bin/ostra").string());
  const fs::path checked = *dir_ / "ostra.service";
  test::write_file(checked, unit);
  std::string verify;
  EXPECT_EQ(test::run_command("systemd-analyze verify --man=no '" + checked.string() + "' 2>&1", &verify), 0) << verify;
  EXPECT_EQ(verify, "");
  std::string security;
  test::run_command("systemd-analyze security --offline=true --no-pager '" + checked.string() + "' 2>&1", &security);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(security, m, std::regex(R"(Overall exposure level for ostra\.service: ([0-9.]+))")))
      << security;
  std::cout << "systemd-analyze security ostra.service: " << m[1] << "\n";
  EXPECT_LE(std::stod(m[1]), 4.0) << security;
}

// The README's "Installing on a line PC" pasted into a root shell, against a root of its own:
// the package installed there by dpkg (its maintainer scripts run, without chroot, on that
// root), the service's command run as the user ostra with the unit's environment, the paths
// of the README moved into that root. Then removal and purge keep the products and leave no
// enable link behind.
TEST_F(Package, ReadmeWalkThroughOnTheInstalledPackage) {
  if (geteuid() != 0) GTEST_SKIP() << "installs a package and runs as the user ostra: needs root";
  test::TempDir tmp;
  const fs::path root = tmp / "root", home = tmp / "home";
  const PackageRoot package_root(root);
  fs::copy_file(deb_, tmp / deb_.filename());
  // The walk-through's demo folder, as its script draws it.
  const fs::path good = home / "ostra-demo/artifacts/products/bottle/good", frames = home / "ostra-demo/frames";
  fs::create_directories(good);
  fs::create_directories(frames);
  for (int i = 0; i < 10; ++i) cv::imwrite((good / ("good" + std::to_string(i) + ".png")).string(), e2e::part_image(i - 4, false));
  for (int f = 1; f <= 8; ++f)
    cv::imwrite((frames / ("frame" + std::to_string(f) + ".png")).string(), e2e::part_image(f % 4 - 2, f == 3 || f == 6));

  // The README's blocks up to the history; the ones that run `ostra` through `systemctl show`
  // need a running systemd.
  std::string blocks;
  {
    std::ifstream in(fs::path(OSTRA_SOURCE_DIR) / "README.md");
    std::string line, block;
    bool in_section = false, in_block = false;
    while (std::getline(in, line)) {
      if (!in_block && line.rfind("## ", 0) == 0) in_section = line == "## Installing on a line PC";
      if (!in_section) continue;
      if (!in_block && line == "```sh") {
        in_block = true;
        block.clear();
      } else if (in_block && line == "```") {
        in_block = false;
        if (block.find("systemctl show") == std::string::npos) blocks += block;
      } else if (in_block) {
        block += line + "\n";
      }
    }
  }
  ASSERT_NE(blocks.find("apt-get install"), std::string::npos) << "no installing blocks in README.md";
  const auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  const std::string p = std::to_string(free_port());
  for (const char* place : {"/etc/ostra", "/etc/default/ostra", "/var/lib/ostra", "/var/cache/ostra", "/usr/share/ostra"})
    blocks = replace_all(blocks, place, root.string() + place);
  blocks = replace_all(blocks, "8000", p);

  // apt-get: dpkg against the root for the package (the Debian packages it names, curl, are
  // this machine's already). systemctl enable: the unit's command as its user, with its
  // environment (paths moved into the root) and the site file's paths moved the same way.
  std::string unit_env, cache_directories;
  {
    const fs::path unpacked = tmp / "unit";
    unpack(unpacked);
    std::istringstream unit(test::read_file(unpacked / "usr/lib/systemd/system/ostra.service"));
    for (std::string line; std::getline(unit, line);) {
      if (line.rfind("Environment=", 0) == 0) unit_env += " '" + line.substr(12) + "'";
      if (line.rfind("CacheDirectory=", 0) == 0) cache_directories += " '" + line.substr(15) + "'";
    }
    for (const char* place : {"/etc/ostra", "/var/lib/ostra", "/var/cache/ostra"})
      unit_env = replace_all(unit_env, place, root.string() + place);
  }
  // An earlier version's weights cache, the service user's as systemd made it, which the
  // installation moves out of /var/cache.
  test::write_file(root / "var/cache/ostra/models/v1/patchcore/earlier.onnx", "weights of an earlier install");
  ASSERT_EQ(test::run_command("chown -R ostra:ostra '" + (root / "var/cache/ostra").string() + "'"), 0);
  // And its layout of /etc/ostra (the service user's own folder), which the installation replaces.
  ASSERT_EQ(test::run_command("dpkg-statoverride --root='" + root.string() + "' --add ostra ostra 0750 /etc/ostra"), 0);
  const std::string R = root.string(), T = tmp.path().string();
  const std::string prelude =
      "R='" + R + "'; T='" + T + "'\n"
      "apt-get() {\n"
      "  [ \"$1\" = install ] && shift\n"
      "  local debs=(); for a in \"$@\"; do case \"$a\" in *.deb) debs+=(\"$a\");; esac; done\n"
      "  dpkg --root=\"$R\" --force-script-chrootless --force-depends --log=\"$T/dpkg.log\" -i \"${debs[@]}\"\n"
      "}\n"
      "systemctl() {\n"
      "  [ \"$1\" = enable ] || return 0\n"
      "  sed -i \"s#/var/lib/ostra#$R/var/lib/ostra#g\" \"$R/etc/ostra/site.yaml\"\n"
      "  env -i PATH=/usr/bin:/bin HOME=\"$R/var/lib/ostra\" GENICAM_GENTL64_PATH=\"$T/no-producers\"" + unit_env +
      " setpriv --reuid=ostra --regid=ostra --init-groups --pdeathsig=TERM -- \"$R/usr/bin/ostra\" serve --port " + p +
      " >\"$T/serve.log\" 2>&1 &\n"
      "  echo $! > \"$T/serve.pid\"\n"
      "  for i in $(seq 1 300); do curl -s -o /dev/null localhost:" + p + "/health && return 0; sleep 0.1; done\n"
      "  cat \"$T/serve.log\"; return 1\n"
      "}\n"
      "trap '[ -f \"$T/serve.pid\" ] && kill $(cat \"$T/serve.pid\") 2>/dev/null; true' EXIT\n"
      "cd \"$T\"\n";
  // Then, with the server still running, what the README promises of the installed service: the
  // dashboard's Save works while root's environment file stays out of the service user's reach,
  // and root still edits the site file with an editor that writes in place; a teach
  // without weights is refused with the way to add them; imported weights outlive a cache clean
  // (systemctl clean --what=cache empties the unit's CacheDirectory=, a tidy-up /var/cache/ostra)
  // and every text names the folder they land in.
  const std::string as_ostra = "setpriv --reuid=ostra --regid=ostra --init-groups --";
  const std::string checks =
      "curl -s -o \"$T/save.json\" -w '%{http_code}' -X PUT localhost:" + p +
      "/api/io -d '{\"trigger\": {\"source\": \"software\"}}' > \"$T/save.code\"\n"
      "echo '# kept by root' >> \"$R/etc/ostra/site.yaml\"\n"
      "touch \"$T/tamper\"\n" + as_ostra + " mv \"$R/etc/default/ostra\" \"$R/etc/default/moved\" 2>/dev/null && echo moved >> \"$T/tamper\"\n" +
      as_ostra + " sh -c \"echo OSTRA_TOKEN=x > '$R/etc/default/mine' && mv '$R/etc/default/mine' '$R/etc/default/ostra'\" "
      "2>/dev/null && echo replaced >> \"$T/tamper\"\n" +
      as_ostra + " sh -c \"echo OSTRA_TOKEN=x >> '$R/etc/default/ostra'\" 2>/dev/null && echo appended >> \"$T/tamper\"\n" +
      as_ostra + " rm -f \"$R/etc/default/ostra\" 2>/dev/null || true; [ -e \"$R/etc/default/ostra\" ] || echo removed >> \"$T/tamper\"\n"
      "cd \"$R/var/lib/ostra\"\n" +
      as_ostra + " mkdir -p artifacts/products/needs-weights/good\n"
      "echo '{\"modules\": [\"patchcore\"]}' | " + as_ostra + " tee artifacts/products/needs-weights/product.json >/dev/null\n" +
      as_ostra + " cp artifacts/products/bottle/good/good0.png artifacts/products/needs-weights/good/\n"
      "curl -s -o \"$T/teach.json\" -w '%{http_code}' -X POST localhost:" + p +
      "/api/products/needs-weights/teach > \"$T/teach.code\"\n"
      "as_service() { env -i PATH=/usr/bin:/bin HOME=\"$R/var/lib/ostra\" GENICAM_GENTL64_PATH=\"$T/no-producers\"" + unit_env +
      " " + as_ostra + " \"$R/usr/bin/ostra\" \"$@\"; }\n"
      "as_service doctor > \"$T/doctor-before\" 2>&1 || true\n"
      "mkdir -p \"$T/usb\" && head -c 4096 /dev/urandom > \"$T/usb/dfine_m_coco.onnx\" && chmod -R a+rX \"$T/usb\"\n"
      "as_service models import \"$T/usb\" --module detect > \"$T/import\" 2>&1 || true\n"
      "for d in" + cache_directories + "; do rm -rf \"$R/var/cache/$d\"; done\n"
      "rm -rf \"$R/var/cache/ostra\"\n"
      "as_service doctor > \"$T/doctor-after\" 2>&1 || true\n";
  EnvMap env = site_env(home);
  env["DEBIAN_FRONTEND"] = "noninteractive";
  const Finished walk = run({"/bin/bash", "-e", "-c", prelude + blocks + checks}, env, 300s);
  const std::string served_log = test::read_file(tmp / "serve.log");
  ASSERT_EQ(walk.code, 0) << walk.out << served_log;

  // The package made the service's folders, the user's from the start and no other user's to
  // read, /etc/ostra among them (not sticky); the environment file root's alone.
  const auto owner_and_mode = [&](const char* d) {
    std::string out;
    test::run_command("stat -c '%U:%G %a' '" + (root / d).string() + "'", &out);
    return out;
  };
  for (const char* d : {"var/lib/ostra", "var/lib/ostra/artifacts", "var/lib/ostra/weights", "var/lib/ostra/cache"})
    EXPECT_EQ(owner_and_mode(d), "ostra:ostra 750\n") << d;
  EXPECT_EQ(owner_and_mode("etc/ostra"), "ostra:ostra 750\n");
  EXPECT_EQ(owner_and_mode("etc/default/ostra"), "root:root 600\n");
  // The earlier install's cache moved out of /var/cache.
  EXPECT_EQ(test::read_file(root / "var/lib/ostra/cache/models/v1/patchcore/earlier.onnx"), "weights of an earlier install");

  // Save rewrote the site file, root appended to it after; the service user could neither move,
  // replace, append to nor remove the environment file.
  EXPECT_EQ(test::read_file(tmp / "save.code"), "200") << test::read_file(tmp / "save.json") << served_log;
  EXPECT_EQ(test::read_file(tmp / "tamper"), "");
  EXPECT_EQ(owner_and_mode("etc/ostra/site.yaml").substr(0, 12), "ostra:ostra ");
  const std::string site = test::read_file(root / "etc/ostra/site.yaml");
  EXPECT_NE(site.find("source: software"), std::string::npos) << site;
  EXPECT_NE(site.find("# kept by root\n"), std::string::npos) << site;
  // A teach without weights: refused as the installation's lack, with the command that adds them.
  EXPECT_EQ(test::read_file(tmp / "teach.code"), "503") << test::read_file(tmp / "teach.json");
  EXPECT_NE(test::read_file(tmp / "teach.json").find("fix: ostra models import <folder> --module patchcore"),
            std::string::npos)
      << test::read_file(tmp / "teach.json");
  // The weights copied in lie where the texts said, and a cache clean leaves them.
  const fs::path detect = root / "var/lib/ostra/cache/models/v1/detect";
  EXPECT_TRUE(has_line(test::read_file(tmp / "doctor-before"),
                       "object_detect: not usable - ostra models import <folder> --module detect (into " +
                           detect.string() + ")"))
      << test::read_file(tmp / "doctor-before");
  EXPECT_TRUE(fs::is_regular_file(detect / "dfine_m_coco.onnx")) << test::read_file(tmp / "import");
  EXPECT_TRUE(has_line(test::read_file(tmp / "doctor-after"), "object_detect: ok")) << test::read_file(tmp / "doctor-after");

  // Teach answered its threshold; eight results, frames 3 and 6 NG.
  EXPECT_NE(walk.out.find("\"threshold\""), std::string::npos) << walk.out << served_log;
  int ng = 0, records = 0;
  std::istringstream replies(walk.out);
  for (std::string line; std::getline(replies, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_array()) continue;
    for (const auto& rec : j) {
      ++records;
      ng += rec.value("verdict", "") == "NG";
    }
  }
  EXPECT_EQ(records, 8) << walk.out << served_log;
  EXPECT_EQ(ng, 2) << walk.out;

  // Enabled while systemd did not run, then removed and purged: the products stay, the enable
  // link goes with the purge.
  const fs::path wants = root / "etc/systemd/system/multi-user.target.wants/ostra.service";
  std::string out;
  ASSERT_EQ(test::run_command("systemctl --root='" + R + "' enable ostra.service 2>&1", &out), 0) << out;
  ASSERT_TRUE(fs::is_symlink(wants));
  const std::string dpkg = "dpkg --root='" + R + "' --force-script-chrootless --force-depends --log='" + T + "/dpkg.log' ";
  EXPECT_EQ(test::run_command(dpkg + "-r ostra 2>&1", &out), 0) << out;
  EXPECT_TRUE(fs::exists(root / "var/lib/ostra/artifacts/products/bottle/product.json"));
  EXPECT_TRUE(fs::exists(root / "etc/ostra/site.yaml"));
  EXPECT_EQ(test::run_command(dpkg + "-P ostra 2>&1", &out), 0) << out;
  EXPECT_FALSE(fs::is_symlink(wants)) << "a dangling enable link is left after purge";
  EXPECT_TRUE(fs::exists(root / "var/lib/ostra/artifacts/products/bottle/product.json"));
  EXPECT_TRUE(fs::exists(root / "etc/ostra/site.yaml"));
  EXPECT_FALSE(fs::exists(root / "etc/default/ostra"));
}

struct Inode {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Inode inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid, st.st_mode};
}

struct Opener {
  uid_t uid;
  std::vector<gid_t> groups;  // the primary group first
  bool in(gid_t g) const { return std::find(groups.begin(), groups.end(), g) != groups.end(); }
};

// Unix permission bits of `node` for `who`: `bits` of 4 (read), 2 (write), 1 (search); root
// passes (CAP_DAC_OVERRIDE).
bool permits(const Inode& node, const Opener& who, int bits) {
  if (who.uid == 0) return true;
  const int granted = who.uid == node.uid ? (node.mode >> 6) & 7 : who.in(node.gid) ? (node.mode >> 3) & 7 : node.mode & 7;
  return (granted & bits) == bits;
}

// Whether open(O_CREAT | O_WRONLY) of a file in `folder` succeeds for `who`, with the kernel's
// fs.protected_regular = 2 (Debian 12's procps sets it): an existing regular file in a sticky
// folder that others (world or group) may write is refused with EACCES unless the opener owns
// it or the folder's owner owns it - root included, no capability exempts. Besides, the usual
// permissions: a new file needs write and search on the folder, an existing one write on itself.
bool may_open_creat(const Opener& who, const Inode& folder, const std::optional<Inode>& file) {
  if (!file) return permits(folder, who, 3);
  const bool sticky = (folder.mode & S_ISVTX) != 0;
  if (sticky && file->uid != who.uid && file->uid != folder.uid && (folder.mode & (S_IWOTH | S_IWGRP)) != 0)
    return false;
  return permits(folder, who, 1) && permits(*file, who, 2);
}

// Whether `who` may put a file of its own in place of `file` in `folder` (rename over it, or
// unlink and create): write and search on the folder and, in a sticky folder, owning the file
// or the folder (root: CAP_FOWNER).
bool may_replace(const Opener& who, const Inode& folder, const Inode& file) {
  if (!permits(folder, who, 3)) return false;
  return (folder.mode & S_ISVTX) == 0 || who.uid == 0 || who.uid == file.uid || who.uid == folder.uid;
}

Opener ostra_user() {
  const passwd* pw = ::getpwnam("ostra");
  EXPECT_NE(pw, nullptr);
  Opener who{pw->pw_uid, {pw->pw_gid}};
  int n = 64;
  std::vector<gid_t> groups(n);
  if (::getgrouplist("ostra", pw->pw_gid, groups.data(), &n) > 0) who.groups.assign(groups.begin(), groups.begin() + n);
  return who;
}

// The folders and files as the package leaves them (installed by dpkg, its postinst run), then
// the site file as root and the server each write it, judged by the kernel's rule for
// fs.protected_regular = 2 as written out above (this machine's kernel may have it off): root's
// editors may open the site file with O_CREAT whoever owns it now; the service user may neither
// create, replace nor write the environment file, present or absent. The earlier layout (a
// sticky folder of root's, group ostra) is judged too: the same rule refuses root there.
TEST_F(Package, EachConfigurationFileHasOneOwnerUnderProtectedRegular) {
  if (geteuid() != 0) GTEST_SKIP() << "installs a package and runs as the user ostra: needs root";
  test::TempDir tmp;
  const PackageRoot root(tmp / "root");
  std::string out;
  ASSERT_EQ(root.dpkg("-i '" + deb_.string() + "'", &out), 0) << out;

  const Opener root_user{0, {0}}, ostra = ostra_user();
  const fs::path etc = root / "etc/ostra", site = etc / "site.yaml";
  const fs::path defaults = root / "etc/default", env = defaults / "ostra";
  // Root starts the site file from the example, the server replaces it (Save), root edits again.
  ASSERT_TRUE(may_open_creat(root_user, inode_of(etc), std::nullopt));
  fs::copy_file(root / "usr/share/ostra/site.yaml.example", site);
  EXPECT_TRUE(may_replace(ostra, inode_of(etc), inode_of(site))) << "Save of a file of root's";
  ASSERT_EQ(PackageRoot::as_ostra("cp \"" + site.string() + "\" \"" + site.string() + ".new\" && mv \"" + site.string() +
                                  ".new\" \"" + site.string() + "\""),
            0);
  ASSERT_EQ(inode_of(site).uid, ostra.uid);
  EXPECT_TRUE(may_open_creat(root_user, inode_of(etc), inode_of(site))) << "cp, nano, tee, >> by root";
  EXPECT_TRUE(may_replace(ostra, inode_of(etc), inode_of(site))) << "Save";

  // The environment file, as installed and after root removed it.
  EXPECT_EQ(inode_of(env).uid, 0u);
  EXPECT_EQ(inode_of(env).mode & 07777, 0600u);
  EXPECT_FALSE(may_open_creat(ostra, inode_of(defaults), inode_of(env)));
  EXPECT_FALSE(may_replace(ostra, inode_of(defaults), inode_of(env)));
  EXPECT_FALSE(may_open_creat(ostra, inode_of(defaults), std::nullopt)) << "creates one when root's is absent";
  EXPECT_TRUE(may_open_creat(root_user, inode_of(defaults), inode_of(env)));
  // The kernel agrees where it applies the same permissions itself.
  fs::remove(env);
  EXPECT_NE(PackageRoot::as_ostra("echo OSTRA_TOKEN=mine > \"" + env.string() + "\""), 0);
  EXPECT_FALSE(fs::exists(env));

  // The earlier layout, root:ostra 1770, with the site file the service user's: refused to root.
  const fs::path earlier = tmp / "earlier";
  fs::create_directories(earlier);
  ASSERT_EQ(::chown(earlier.c_str(), 0, ostra.groups.front()), 0);
  ASSERT_EQ(::chmod(earlier.c_str(), 01770), 0);
  EXPECT_FALSE(may_open_creat(root_user, inode_of(earlier), inode_of(site)));
}

// An upgrade from the earlier layout (the environment file /etc/ostra/ostra.env in a sticky
// /etc/ostra of root's, the weights cache in /var/cache/ostra) moves it as it is: the person's
// environment file becomes /etc/default/ostra, an unchanged example goes, the site file stays,
// /etc/ostra becomes the service user's; the weights move and the old path leads to them, so an
// import still running there (its partial file open, renamed when done) and a folder it makes
// next land in the new place. Purge then takes the link, not the weights.
// The earlier package, made in `dir` and installed into `root`: its two conffiles in a sticky
// /etc/ostra of root's, group ostra (its folder override).
void install_earlier_package(const PackageRoot& root, const fs::path& dir, const std::string& architecture) {
  const fs::path old_pkg = dir / "earlier";
  fs::create_directories(old_pkg / "DEBIAN");
  test::write_file(old_pkg / "etc/ostra/ostra.env", "#OSTRA_TOKEN=\n");
  test::write_file(old_pkg / "etc/ostra/site.yaml.example", "io: {}\n");
  ::chmod((old_pkg / "etc/ostra/ostra.env").c_str(), 0600);
  test::write_file(old_pkg / "DEBIAN/control", "Package: ostra\nVersion: 0.0.9-1\nArchitecture: " + architecture +
                                                   "\nMaintainer: Line Test <line-test@ostra.example.org>\nDescription: earlier\n");
  test::write_file(old_pkg / "DEBIAN/conffiles", "/etc/ostra/ostra.env\n/etc/ostra/site.yaml.example\n");
  test::write_file(old_pkg / "DEBIAN/postinst",
                   "#!/bin/sh\nset -e\n[ \"$1\" = configure ] || exit 0\n"
                   "dpkg-statoverride --list /etc/ostra >/dev/null || dpkg-statoverride --update --add root ostra 1770 /etc/ostra\n");
  ::chmod((old_pkg / "DEBIAN/postinst").c_str(), 0755);
  std::string out;
  ASSERT_EQ(test::run_command("dpkg-deb --root-owner-group -b '" + old_pkg.string() + "' '" + (dir / "earlier.deb").string() +
                              "' 2>&1",
                              &out),
            0)
      << out;
  ASSERT_EQ(root.dpkg("-i '" + (dir / "earlier.deb").string() + "'", &out), 0) << out;
  ASSERT_EQ(test::read_file(root / "etc/ostra/ostra.env"), "#OSTRA_TOKEN=\n");
}

TEST_F(Package, UpgradeMovesTheEarlierLayoutAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "installs a package and runs as the user ostra: needs root";
  test::TempDir tmp;
  const PackageRoot root(tmp / "root");
  ASSERT_NO_FATAL_FAILURE(install_earlier_package(root, tmp.path(), field("Architecture")));
  std::string out;

  // What the site did with it: a token of its own, a site file of the service user's, weights
  // in the cache and an import under way.
  test::write_file(root / "etc/ostra/ostra.env", "OSTRA_TOKEN=site-token\n");
  test::write_file(root / "etc/ostra/site.yaml", "io: {trigger: {source: software}}\n");
  const fs::path old_cache = root / "var/cache/ostra/models", new_cache = root / "var/lib/ostra/cache/models";
  test::write_file(old_cache / "v1/patchcore/earlier.onnx", "weights of an earlier install");
  fs::create_directories(old_cache / "v1/detect");
  ASSERT_EQ(test::run_command("chown -R ostra:ostra '" + (root / "var/cache/ostra").string() + "' '" +
                              (root / "etc/ostra/site.yaml").string() + "'"),
            0);
  const fs::path part = old_cache / "v1/detect/dfine_m_coco.onnx.4242.part";
  // Holds its partial file open, writes the rest once the file `go` is there (60 s at most),
  // then renames it and makes the next module's folder, all by the old paths.
  const fs::path go = tmp / "go";
  ChildOptions importer;
  importer.argv = {"setpriv", "--reuid=ostra", "--regid=ostra", "--init-groups", "--", "sh", "-c",
                   "exec 3> \"$1\" && printf first >&3 && echo open && i=0 && "
                   "while [ ! -e \"$3\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done && printf ' half' >&3 && "
                   "exec 3>&- && mv \"$1\" \"${1%.4242.part}\" && mkdir -p \"$2\" && echo next > \"$2/next.onnx\" && echo done",
                   "sh", part.string(), (old_cache / "v1/crane").string(), go.string()};
  importer.cwd = "/";
  ChildProcess import(importer);
  ASSERT_EQ(import.read_line(), std::optional<std::string>("open"));

  ASSERT_EQ(root.dpkg("-i '" + deb_.string() + "'", &out), 0) << out;
  test::write_file(go, "");
  EXPECT_EQ(import.read_line(), std::optional<std::string>("done"));
  EXPECT_EQ(import.wait_for(30s), 0);

  const auto owner_and_mode = [&](const std::string& p) {
    std::string o;
    test::run_command("stat -c '%U:%G %a' '" + (root / p).string() + "'", &o);
    return o;
  };
  EXPECT_EQ(test::read_file(root / "etc/default/ostra"), "OSTRA_TOKEN=site-token\n") << out;
  EXPECT_EQ(owner_and_mode("etc/default/ostra"), "root:root 600\n");
  EXPECT_EQ(test::read_file(root / "etc/default/ostra.dpkg-dist"),
            test::read_file(fs::path(OSTRA_SOURCE_DIR) / "packaging/ostra.env"));
  EXPECT_FALSE(fs::exists(root / "etc/ostra/ostra.env"));
  EXPECT_FALSE(fs::exists(root / "etc/ostra/site.yaml.example")) << "unchanged, it goes with its package";
  EXPECT_EQ(test::read_file(root / "etc/ostra/site.yaml"), "io: {trigger: {source: software}}\n");
  EXPECT_EQ(owner_and_mode("etc/ostra"), "ostra:ostra 750\n");
  EXPECT_EQ(owner_and_mode("etc/ostra/site.yaml").substr(0, 12), "ostra:ostra ");
  std::string overrides;
  test::run_command("dpkg-statoverride --root='" + (root / "").string() + "' --list", &overrides);
  EXPECT_EQ(overrides.find("/etc/ostra"), std::string::npos) << overrides;

  EXPECT_EQ(test::read_file(new_cache / "v1/patchcore/earlier.onnx"), "weights of an earlier install");
  EXPECT_TRUE(fs::is_symlink(old_cache));
  EXPECT_EQ(test::read_file(old_cache / "v1/patchcore/earlier.onnx"), "weights of an earlier install");
  EXPECT_EQ(test::read_file(new_cache / "v1/detect/dfine_m_coco.onnx"), "first half");
  EXPECT_FALSE(fs::exists(new_cache / "v1/detect/dfine_m_coco.onnx.4242.part"));
  EXPECT_EQ(test::read_file(new_cache / "v1/crane/next.onnx"), "next\n");

  ASSERT_EQ(root.dpkg("-P ostra", &out), 0) << out;
  EXPECT_FALSE(fs::exists(root / "var/cache/ostra"));
  EXPECT_EQ(test::read_file(new_cache / "v1/patchcore/earlier.onnx"), "weights of an earlier install");
  EXPECT_EQ(test::read_file(root / "etc/ostra/site.yaml"), "io: {trigger: {source: software}}\n");
}

// The environment file of the earlier layout is taken over only as root's own: unchanged, it
// goes and the package's is installed; a file the service user put there (root's absent, the
// sticky folder let it) stays where systemd no longer reads it, and is named.
TEST_F(Package, UpgradeNeverMakesTheServiceUsersEnvironmentFileRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "installs a package and runs as the user ostra: needs root";
  const std::string packaged = test::read_file(fs::path(OSTRA_SOURCE_DIR) / "packaging/ostra.env");
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "planted by the service user" : "unchanged");
    test::TempDir tmp;
    const PackageRoot root(tmp / "root");
    ASSERT_NO_FATAL_FAILURE(install_earlier_package(root, tmp.path(), field("Architecture")));
    const fs::path old_env = root / "etc/ostra/ostra.env";
    if (planted) {
      fs::remove(old_env);
      ASSERT_EQ(PackageRoot::as_ostra("echo OSTRA_SERVE_OPTIONS=--host 0.0.0.0 > \"" + old_env.string() + "\""), 0);
    }
    std::string out;
    ASSERT_EQ(root.dpkg("-i '" + deb_.string() + "'", &out), 0) << out;
    EXPECT_EQ(test::read_file(root / "etc/default/ostra"), packaged);
    EXPECT_FALSE(fs::exists(root / "etc/default/ostra.dpkg-dist"));
    EXPECT_EQ(fs::exists(old_env), planted);
    if (planted) {
      EXPECT_NE(out.find(old_env.string() + " is not root's and is no longer read"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace ostra
