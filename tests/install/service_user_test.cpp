// The server as a service runs it: as a user of its own that owns nothing but its folders, with
// a small allowance of locked memory. Run here as the user nobody (group nogroup) through a
// wrapper program; needs root to switch users.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/served.h"
#include "support/support.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t NOBODY_UID = 65534;
constexpr gid_t NOGROUP_GID = 65534;

// A program that runs the built `ostra` with its arguments as nobody:nogroup, memory locking
// refused (RLIMIT_MEMLOCK 0) as where a service's allowance is used up.
fs::path as_nobody(const fs::path& dir) {
  const fs::path wrapper = dir / "ostra-as-nobody";
  test::write_file(wrapper, "#!/bin/sh\nexec prlimit --memlock=0:0 setpriv --reuid=nobody --regid=nogroup --clear-groups -- '" +
                                e2e::ostra_bin() + "' \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  return wrapper;
}

// Lets the user nobody walk through a folder of the test's.
void open_to_all(const test::TempDir& tmp) { ::chmod(tmp.path().c_str(), 0755); }

// `ostra serve --port 0` as nobody, with its site file in `config_dir`, its home, artifacts
// (nobody's) and cache in `tmp`.
std::unique_ptr<e2e::Served> serve_as_nobody(const test::TempDir& tmp, const fs::path& config_dir) {
  EnvMap env = environment_copy();
  for (const char* name : {"OSTRA_CONFIG", "OSTRA_TOKEN", "OSTRA_DEBUG"}) env.erase(name);
  env["HOME"] = tmp.path().string();
  env["OSTRA_CONFIG_DIR"] = config_dir.string();
  env["OSTRA_ARTIFACTS_DIR"] = (tmp / "artifacts").string();
  env["OSTRA_CACHE_DIR"] = (tmp / "cache").string();
  fs::create_directories(tmp / "artifacts");
  EXPECT_EQ(::chown((tmp / "artifacts").c_str(), NOBODY_UID, NOGROUP_GID), 0);
  return std::make_unique<e2e::Served>(std::vector<std::string>{"--port", "0"}, env, as_nobody(tmp.path()).string());
}

// Save (PUT /api/io) with the site file's folder or the file kept by another user than the
// server's: the refusal names the user the server runs as and the chown that lets it save; with
// the folder the server's own, a file of root's is replaced.
TEST(ServiceUser, SaveSaysWhoMustOwnTheSiteFileAndItsFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the server as another user: needs root";
  struct Case {
    const char* name;
    uid_t folder_uid;
    gid_t folder_gid;
    mode_t folder_mode;
    int status;
    std::string reason;  // after "<path>: ", with {dir} and {site} for the paths
  };
  const Case cases[] = {
      {"sticky folder of root's, group-writable, site file root's", 0, NOGROUP_GID, 01770, 500,
       "cannot replace {site}: Operation not permitted - in the sticky folder {dir} only the file's owner may "
       "replace it, and the server runs as nobody\n        fix: chown nobody:nogroup {site}"},
      {"folder of root's the server may not write", 0, 0, 0755, 500,
       "cannot write {site}: Permission denied - the server runs as nobody, who may not write in {dir}; the folder "
       "must be the server's\n        fix: chown nobody:nogroup {dir}"},
      {"folder the server's, site file root's", NOBODY_UID, NOGROUP_GID, 0750, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    open_to_all(tmp);
    const fs::path dir = tmp / "etc", site = dir / "site.yaml";
    fs::create_directories(dir);
    test::write_file(site, "# the line's own notes\nio: {}\n");
    ::chmod(site.c_str(), 0644);
    ASSERT_EQ(::chown(dir.c_str(), c.folder_uid, c.folder_gid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
    const auto served = serve_as_nobody(tmp, dir);
    ASSERT_GT(served->port(), 0) << served->output();

    httplib::Client client("127.0.0.1", served->port());
    client.set_read_timeout(20);
    const auto r = client.Put("/api/io", R"({"trigger": {"source": "software"}})", "application/json");
    ASSERT_TRUE(r) << served->output();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      struct stat st {};
      ASSERT_EQ(::stat(site.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, NOBODY_UID);
      const std::string text = test::read_file(site);
      EXPECT_NE(text.find("# the line's own notes\n"), std::string::npos) << text;
      EXPECT_NE(text.find("software"), std::string::npos) << text;
      continue;
    }
    std::string reason = c.reason;
    for (const auto& [key, path] : {std::pair<std::string, fs::path>{"{site}", site}, {"{dir}", dir}})
      for (auto at = reason.find(key); at != std::string::npos; at = reason.find(key))
        reason.replace(at, key.size(), path.string());
    const Json body = Json::parse(r->body, nullptr, false);
    EXPECT_EQ(body.value("detail", ""), reason) << r->body;
    EXPECT_EQ(test::read_file(site), "# the line's own notes\nio: {}\n") << "the old file stays as it was";
  }
}

// Where memory cannot be locked, the server starts without a word about insecure memory: no
// library sets up libgcrypt's secure memory, which nothing of the server uses.
TEST(ServiceUser, StartsWithoutAnInsecureMemoryWarning) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the server as another user: needs root";
  test::TempDir tmp;
  open_to_all(tmp);
  const auto served = serve_as_nobody(tmp, tmp / "etc");
  ASSERT_GT(served->port(), 0) << served->output();
  EXPECT_EQ(served->call("GET", "/health").first, 200);
  EXPECT_EQ(served->stop(), 0) << served->output();
  EXPECT_EQ(served->output().find("insecure memory"), std::string::npos) << served->output();
}

}  // namespace
}  // namespace ostra
