// Archive extraction: entry-name checks, the data-only policy for links, devices and modes, and
// the once-per-content stamp. The archives are built by Python's tarfile and zipfile.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "weights/fixture.h"

namespace ostra::weights::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds every archive the tests use into `dir`.
constexpr const char* MAKE_ARCHIVES = R"PY(
import io, sys, tarfile, zipfile, os
d = sys.argv[1]
def tar(name, members, mode="w"):
    with tarfile.open(os.path.join(d, name), mode) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
def f(name, data=b"x", mode=0o644):
    i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode; return (i, data)
def special(name, kind, target=""):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target; return (i, None)
for tag, name in [("dotdot", "../x"), ("abs", "/etc/x"), ("mid", "a/../../x")]:
    tar("bad_%s.tar" % tag, [f("ok.txt"), f(name)])
    with zipfile.ZipFile(os.path.join(d, "bad_%s.zip" % tag), "w") as z:
        z.writestr("ok.txt", b"x"); z.writestr(name, b"x")
tar("bad_symlink.tar", [special("link", tarfile.SYMTYPE, "../../outside"), f("link/x")])
tar("bad_symlink_abs.tar", [special("link", tarfile.SYMTYPE, "/tmp")])
tar("bad_hardlink.tar", [special("hl", tarfile.LNKTYPE, "../../outside")])
tar("bad_device.tar", [f("ok.txt"), special("dev", tarfile.CHRTYPE)])
tar("bad_fifo.tar", [special("pipe", tarfile.FIFOTYPE)])
with zipfile.ZipFile(os.path.join(d, "bad_zip_symlink.zip"), "w") as z:
    zi = zipfile.ZipInfo("link"); zi.external_attr = (0o120777 << 16); z.writestr(zi, "/etc/passwd")
with zipfile.ZipFile(os.path.join(d, "good.tgz"), "w") as z:
    z.writestr("data/", b""); z.writestr("data/a.png", b"png"); z.writestr("./b.txt", b"bee")
tar("set.tar.gz", [f("data/one.txt", b"one"), f("mode.bin", b"m", 0o6777),
                    special("data/inside", tarfile.SYMTYPE, "one.txt")], "w:gz")
tar("v2.tar", [f("new.txt", b"new")])
tar("bad_lnk_slash.tar", [f("ok.txt"), special("lnk/", tarfile.SYMTYPE, "..")])
tar("bad_chain.tar", [f("ok.txt"), f("a/keep.txt"),
                      special("x", tarfile.SYMTYPE, "a/b/c/../../../etc/hostname"),
                      special("a/b", tarfile.SYMTYPE, ".."), special("c", tarfile.SYMTYPE, ".")])
tar("hops.tar", [f("ok.txt", b"ok"), special("x", tarfile.SYMTYPE, "old/hostname")])
tar("big.tar.gz", [f("ok.txt", b"ok"), f("zeros.bin", bytes(700 * 1024))], "w:gz")
)PY";

// Runs detail::extract_archive on archives a Python script makes once per suite. `built_` doubles
// as the sign that they exist: while it is null, SetUp skips the test. Each test reads from the
// shared `src_`, which must stay unchanged, and writes under `out_` in its own temporary folder.
class Archives : public WeightsTest {
 protected:
  // The archives are built once for the suite; each test extracts into its own folder.
  static void SetUpTestSuite() {
    const auto py = ostra::test::debian_python("tarfile");
    if (!py) return;
    built_ = std::make_unique<TempDir>();
    write_file(*built_ / "make.py", MAKE_ARCHIVES);
    fs::create_directories(*built_ / "a");
    if (ostra::test::run_command(*py + " " + (*built_ / "make.py").string() + " " +
                                 (*built_ / "a").string()) != 0) {
      // A script that failed part way may have left some archives; dropping the folder makes the
      // tests skip rather than run on an incomplete set.
      built_.reset();
    }
  }
  // Removes the shared folder when the suite ends rather than at static destruction.
  static void TearDownTestSuite() { built_.reset(); }
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "/usr/bin/python3 with tarfile is needed to build the test archives";
    src_ = *built_ / "a";
    fs::create_directories(out_);
  }
  // Without "extract_to" the folder is named after the archive less its last extension: good.tgz
  // goes to good, set.tar.gz to set.tar. The digest need not be the archive's real one; the tests
  // use it as a label that ends up in the stamp.
  Json spec(const std::string& sha = "abc") { return Json{{"sha256", sha}}; }

  static inline std::unique_ptr<TempDir> built_;
  fs::path src_;
  // Lies three levels down, so an entry that climbs a step or two still lands inside the test's
  // temporary folder, where it can be looked for. The initialiser relies on tmp_, which the base
  // class has already built.
  fs::path out_ = tmp_ / "deep" / "cache" / "m";
};

TEST_F(Archives, UnsafeArchivesAreRefusedBeforeAnythingIsWritten) {
  // The three bad names come as tar and as zip; the rest are links, a device and a FIFO. Several
  // archives put a harmless ok.txt first, so writing entries while still checking later ones would
  // leave it behind.
  const char* bad[] = {"bad_dotdot.tar",  "bad_abs.tar",         "bad_mid.tar",
                       "bad_dotdot.zip",  "bad_abs.zip",         "bad_mid.zip",
                       "bad_symlink.tar", "bad_symlink_abs.tar", "bad_hardlink.tar",
                       "bad_device.tar",  "bad_fifo.tar",        "bad_zip_symlink.zip"};
  for (const char* name : bad) {
    try {
      detail::extract_archive(src_ / name, out_, Json{{"sha256", "s"}, {"extract_to", "dest"}}, false);
      ADD_FAILURE() << name << " was extracted";
    } catch (const WeightsError& e) {
      EXPECT_THAT(e.what(), HasSubstr("\n        refusing to extract. This archive is not safe.")) << name;
    }
    EXPECT_FALSE(fs::exists(out_ / "dest")) << name;  // not even the folder or ok.txt
    EXPECT_FALSE(fs::exists(out_ / "dest.extracted")) << name;
    // This is where "../x" and "a/../../x" would land when unpacked in out_/dest.
    EXPECT_FALSE(fs::exists(out_ / "x")) << name;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "deep" / "outside"));
  // Checks the wording only; the loop above has already shown that this archive is refused.
  try {
    detail::extract_archive(src_ / "bad_mid.zip", out_, spec(), false);
  } catch (const WeightsError& e) {
    EXPECT_THAT(e.what(), StartsWith("archive entry escapes the destination folder: 'a/../../x'\n"));
  }
}

// Links that each look inside when made but lead out once the archive is whole: a link named
// "lnk/" (its parent is the folder, not lnk), and a chain closed by later links.
TEST_F(Archives, LinksThatLeadOutInTheFinishedTreeLeaveNothingBehind) {
  // In bad_chain.tar, x points to a/b/c/../../../etc/hostname, which read as plain text is
  // etc/hostname inside the folder. But a/b links to "..", the destination itself, and c links to
  // ".", the destination again, so the three ".." then climb from there to three levels above it.
  for (const char* name : {"bad_lnk_slash.tar", "bad_chain.tar"}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(name) + (existing ? " over an existing folder" : ""));
      if (existing) write_file(out_ / "dest" / "before.txt", "kept");
      try {
        detail::extract_archive(src_ / name, out_, Json{{"sha256", "s"}, {"extract_to", "dest"}},
                                false);
        ADD_FAILURE() << "extracted";
      } catch (const WeightsError& e) {
        EXPECT_THAT(e.what(), StartsWith("archive link leads outside the destination folder: "));
      }
      // A folder the extraction made must go again, while one that was there before must stay.
      EXPECT_EQ(existing, fs::exists(out_ / "dest"));
      if (existing) {
        EXPECT_EQ(read_file(out_ / "dest" / "before.txt"), "kept");
        // The one entry is before.txt, so nothing from the archive was left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(out_ / "dest"), fs::directory_iterator()), 1);
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()),
                existing ? 1 : 0);  // no stamp, no temporary file
      // The next archive's first round expects no destination folder.
      fs::remove_all(out_ / "dest");
    }
  }
}

// A link left in the folder by something else is not in the archive's tree: the check on disk
// after unpacking catches a new link that leads out through it, and removes what was written.
TEST_F(Archives, CheckOnDiskAfterUnpackingRemovesWhatItWrote) {
  fs::create_directories(out_ / "hops");
  // In the archive alone, x -> old/hostname stays inside. With this link in place it resolves
  // through hops/old to /etc/hostname.
  fs::create_symlink("/etc", out_ / "hops" / "old");
  try {
    detail::extract_archive(src_ / "hops.tar", out_, spec(), false);
    ADD_FAILURE() << "extracted";
  } catch (const WeightsError& e) {
    EXPECT_THAT(e.what(), StartsWith("archive entry resolves outside the destination folder: 'x'"));
  }
  // symlink_status looks at the link itself. A plain exists would follow it and report a leftover
  // link as gone when its target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out_ / "hops" / "x")));
  EXPECT_FALSE(fs::exists(out_ / "hops" / "ok.txt"));
  // The clean-up takes away only what the extraction wrote, so the link that was there before
  // survives.
  EXPECT_TRUE(fs::is_symlink(out_ / "hops" / "old"));
  EXPECT_FALSE(fs::exists(out_ / "hops.extracted"));
}

// 700 KiB of zeros (a few KiB compressed) need 1.4 MiB free: on a 1 MiB disk the extraction
// stops before it makes anything; a small archive still fits.
TEST_F(Archives, ExtractionThatWouldLeaveTooLittleFreeSpaceStopsFirst) {
  // This branch runs only in the child process, where the small tmpfs is mounted; the parent goes
  // past it and starts that child.
  if (const auto disk = ostra::test::small_tmpfs()) {
    try {
      detail::extract_archive(src_ / "big.tar.gz", *disk, spec(), false);
      ADD_FAILURE() << "extracted";
    } catch (const WeightsError& e) {
      EXPECT_THAT(e.what(), StartsWith("not enough disk space to extract big.tar.gz: need about "));
      EXPECT_THAT(e.what(), HasSubstr(" available at " + disk->string() + "\n"));
    }
    // Neither a destination folder nor a stamp was made before the space check refused.
    EXPECT_TRUE(fs::is_empty(*disk));
    detail::extract_archive(src_ / "set.tar.gz", *disk, spec(), false);
    EXPECT_EQ(read_file(*disk / "set.tar" / "data" / "one.txt"), "one");
    // Without this return the child would go on to start a child of its own.
    return;
  }
  std::string output;
  // 1024 KiB is more than the 700 KiB of content but less than the 1.4 MiB asked for, so the
  // refusal comes from the reserve and not from the bare size.
  const auto rc = ostra::test::rerun_in_small_tmpfs(tmp_ / "small", 1024, &output);
  if (!rc) GTEST_SKIP() << "unshare -rm with a tmpfs mount is not allowed here: full disk not tried";
  // A failed expectation in the child shows up here only as a non-zero exit code, so its output is
  // attached.
  EXPECT_EQ(*rc, 0) << output;
}

TEST_F(Archives, EntryNameCheckResolvesComponentByComponent) {
  fs::create_directories(tmp_ / "out2");
  // "escape/x" has no ".." in it, yet through this link it leads to out2, outside the destination.
  fs::create_symlink(tmp_ / "out2", out_ / "escape");
  // "" and "." name the destination itself and pass, as does an empty list of entries.
  for (const std::vector<std::string>& ok :
       {std::vector<std::string>{"data/", "data/a.png", "./b.txt", "", "."}, std::vector<std::string>{}}) {
    EXPECT_NO_THROW(detail::safe_members(ok, out_));
  }
  // "../m2/x" ends up in a sibling folder of m. As text, .../cache/m2/x begins with .../cache/m,
  // so a plain prefix comparison would wrongly let it through.
  for (const std::string bad : {"../m2/x", "escape/x", "/etc/x", ".."}) {
    EXPECT_THROW(detail::safe_members({"fine", bad}, out_), WeightsError) << bad;
  }
  try {
    // Here the destination itself is spelled with "..", through a folder that does not exist; that
    // alone must not make an ordinary name look like an escape.
    detail::safe_members({"it's"}, tmp_ / "elsewhere" / "..");
  } catch (const WeightsError&) {
    ADD_FAILURE() << "a name inside must pass";
  }
  try {
    detail::safe_members({"../it's"}, out_);
    FAIL();
  } catch (const WeightsError& e) {
    // A name holding a single quote is shown in double quotes, as Python's repr does; other names
    // are shown in single quotes.
    EXPECT_THAT(e.what(), StartsWith("archive entry escapes the destination folder: \"../it's\"\n"));
  }
}

TEST_F(Archives, ZipIsRecognisedByContentAndExtractedOncePerDigest) {
  ::testing::internal::CaptureStderr();
  // good.tgz is really a zip file, so going by its extension would pick the wrong reader. The
  // second call has the same digest and must only report that the work is done.
  detail::extract_archive(src_ / "good.tgz", out_, spec("d1"), true);
  detail::extract_archive(src_ / "good.tgz", out_, spec("d1"), true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "    extracting -> " + (out_ / "good").string() + "\n" +
                     "    already extracted -> " + (out_ / "good").string() + "\n");
  EXPECT_EQ(read_file(out_ / "good" / "data" / "a.png"), "png");
  EXPECT_EQ(read_file(out_ / "good" / "b.txt"), "bee");
  EXPECT_EQ(read_file(out_ / "good.extracted"), "d1");

  // A stamp with trailing white space still matches; nothing is touched.
  write_file(out_ / "good.extracted", "d1 \n");
  // The missing file serves as a probe: it stays away while the stamp matches and comes back once
  // the digest changes to d2.
  fs::remove(out_ / "good" / "b.txt");
  detail::extract_archive(src_ / "good.tgz", out_, spec("d1"), false);
  EXPECT_FALSE(fs::exists(out_ / "good" / "b.txt"));

  // New archive content extracts again and records the new digest.
  detail::extract_archive(src_ / "good.tgz", out_, spec("d2"), false);
  EXPECT_TRUE(fs::exists(out_ / "good" / "b.txt"));
  EXPECT_EQ(read_file(out_ / "good.extracted"), "d2");
}

TEST_F(Archives, CompressedTarKeepsInsideLinksAndDropsDangerousModeBits) {
  detail::extract_archive(src_ / "set.tar.gz", out_, spec(), false);
  EXPECT_EQ(read_file(out_ / "set.tar" / "data" / "one.txt"), "one");
  // The link's target one.txt is relative to data/, so it stays within the folder and is kept as a
  // link, not replaced by a copy.
  EXPECT_TRUE(fs::is_symlink(out_ / "set.tar" / "data" / "inside"));
  EXPECT_EQ(read_file(out_ / "set.tar" / "data" / "inside"), "one");
  EXPECT_TRUE(fs::exists(out_ / "set.tar.extracted"));
  struct stat st {};
  // Has to be an ASSERT: after a failed stat the zeroed st would pass the mode check below.
  ASSERT_EQ(::stat((out_ / "set.tar" / "mode.bin").c_str(), &st), 0);
  // The archive stores mode.bin as 06777: setuid, setgid, and write for everyone. The two special
  // bits and the write bits for group and others must be gone.
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH), 0u);
}

TEST_F(Archives, NotAnArchiveFailsWithoutStampAndUnsafeExtractToIsRefused) {
  write_file(tmp_ / "plain.tar", "just text");
  EXPECT_THROW(detail::extract_archive(tmp_ / "plain.tar", out_, spec(), false), RuntimeError);
  EXPECT_FALSE(fs::exists(out_ / "plain.extracted"));
  // "../up" would put the folder beside out_ instead of inside it.
  EXPECT_THROW(detail::extract_archive(src_ / "v2.tar", out_, Json{{"extract_to", "../up"}}, false),
               WeightsError);
  EXPECT_FALSE(fs::exists(out_.parent_path() / "up"));
  // An extraction folder left as a link to elsewhere is refused before anything is written.
  fs::create_directories(tmp_ / "elsewhere");
  // v2 is the default folder for v2.tar, so following this link would unpack new.txt into
  // elsewhere.
  fs::create_directory_symlink(tmp_ / "elsewhere", out_ / "v2");
  EXPECT_THROW(detail::extract_archive(src_ / "v2.tar", out_, spec(), false), WeightsError);
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(out_ / "v2.extracted"));
}

TEST_F(Archives, ImportUnpacksAnArchiveThatIsAlreadyPresentWithoutItsStamp) {
  const std::string bytes = read_file(src_ / "v2.tar");
  // The entry carries the true digest and size of the bytes placed in the cache, so that copy
  // matches the manifest and only the unpacking is left to do.
  Json e = entry_for(bytes);
  e["archive"] = {{"extract_to", "assets"}};
  use_manifest(Json{{"vazud", {{"v2.tar", e}}}});
  write_file(cache("vazud") / "v2.tar", bytes);
  write_file(tmp_ / "usb" / "v2.tar", "differs, but a present target is not replaced");
  import_module_files("vazud", tmp_ / "usb", {}, ImportOptions{.show = false});
  // Reading "new" shows that the cached archive was unpacked, as the file in the usb folder is
  // plain text and no archive.
  EXPECT_EQ(read_file(cache("vazud") / "assets" / "new.txt"), "new");
  // The stamp takes its name from "extract_to" and holds the digest from the manifest entry.
  EXPECT_EQ(read_file(cache("vazud") / "assets.extracted"), e["sha256"].get<std::string>());
}

}  // namespace
}  // namespace ostra::weights::testing
