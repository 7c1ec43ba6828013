// Placement, resumable downloads, split assets, the module download and the import, against
// real HTTP servers on 127.0.0.1 and file:// mirrors.
#include <gmock/gmock.h>

#include "ostra/weights/http.h"
#include "weights/fixture.h"

namespace ostra::weights::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns bare names in sorted order, because the order of directory_iterator is unspecified.
// Tests use it to show that a folder holds the expected files and no temporary leftovers. It
// throws if the folder does not exist.
std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string file_url(const fs::path& p) { return "file://" + p.string(); }

// Sends the first `cut` bytes of `body` with the full Content-Length, then drops the connection.
void serve_cut(httplib::Server& s, const std::string& path, std::string body, std::size_t cut) {
  // The provider runs after this handler has returned, so it takes its own copy of the body and
  // does not refer to the handler's.
  s.Get(path, [body = std::move(body), cut](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Returning false tells httplib to give up on the response, which
                               // closes the connection before the promised length is reached.
                               if (offset < cut) sink.write(body.data() + offset, cut - offset);
                               return false;
                             });
  });
}

class Place : public WeightsTest {};

TEST_F(Place, LocalFileIsCopiedInBlocksIntoANewFolderChain) {
  // 2621440 bytes are two and a half blocks of 1048576, so the last block is a partial one and the
  // callback is expected at 1048576, 2097152 and 2621440.
  const std::string body = blob(2621440);
  write_file(tmp_ / "src.bin", body);
  const Json e = entry_for(body);
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  const fs::path dest = tmp_ / "a" / "b" / "w.bin";
  detail::place(detail::url_opener(file_url(tmp_ / "src.bin")), dest, e["sha256"].get<std::string>(),
                e["size"], [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
  EXPECT_EQ(read_file(dest), body);
  EXPECT_THAT(calls, ElementsAre(std::pair<std::int64_t, std::int64_t>{1048576, 2621440},
                                 std::pair<std::int64_t, std::int64_t>{2097152, 2621440},
                                 std::pair<std::int64_t, std::int64_t>{2621440, 2621440}));
  // The temporary file has been renamed into place, not copied, or at least is gone: the target is
  // the sole entry.
  EXPECT_THAT(listing(dest.parent_path()), ElementsAre("w.bin"));
}

TEST_F(Place, MismatchOrFailedOpenNeverTouchesTheTarget) {
  write_file(tmp_ / "src.bin", "other content");
  write_file(tmp_ / "out" / "w.bin", "old");
  const Json e = entry_for("expected content");
  // "expected content" has 16 bytes and "other content" 13. The first case therefore fails on the
  // size, and the second passes 13 so that only the digest can reveal the difference.
  struct Case {
    std::string source;
    std::int64_t size;
  } cases[] = {
      {file_url(tmp_ / "src.bin"), e["size"]},          // size differs
      {file_url(tmp_ / "src.bin"), 13},                 // size matches, digest differs
      {file_url(tmp_ / "missing.bin"), e["size"]},      // cannot be opened
  };
  for (const auto& c : cases) {
    // Any exception will do, since the three cases fail at different stages. What counts is the
    // state of the folder afterwards.
    EXPECT_ANY_THROW(detail::place(detail::url_opener(c.source), tmp_ / "out" / "w.bin",
                                   e["sha256"].get<std::string>(), c.size, {}));
    EXPECT_EQ(read_file(tmp_ / "out" / "w.bin"), "old") << c.source;
    // No temporary file may remain after a failure either.
    EXPECT_THAT(listing(tmp_ / "out"), ElementsAre("w.bin")) << c.source;
  }
}

TEST_F(Place, EmptySourcePlacesAnEmptyFileWithoutProgress) {
  write_file(tmp_ / "empty", "");
  int calls = 0;
  // The digest is the SHA-256 of no input, so the empty file passes verification and is placed.
  // With no block read, the callback is never called.
  detail::place(detail::url_opener(file_url(tmp_ / "empty")), tmp_ / "o" / "e",
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0,
                [&](std::int64_t, std::int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "o" / "e"));
}

TEST_F(Place, ThreadsPlacingOneTargetTakeTurns) {
  // The temporary name carries only the process id: without the per-target lock one thread's
  // rename would pull the temporary file from under another's copy or verification.
  const std::string body = blob(3 * 1048576, 5);
  write_file(tmp_ / "src.bin", body);
  const Json e = entry_for(body);
  std::vector<std::thread> threads;
  // Atomic because all four threads may add to it at once.
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // An exception leaving a thread function would end the whole process through std::terminate,
      // so it is counted instead and checked after the join.
      try {
        detail::place(detail::url_opener(file_url(tmp_ / "src.bin")), tmp_ / "out" / "w.bin",
                      e["sha256"].get<std::string>(), e["size"], {});
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(read_file(tmp_ / "out" / "w.bin"), body);
  EXPECT_THAT(listing(tmp_ / "out"), ElementsAre("w.bin"));
}

// Shared setup for resumed downloads. The body is 3145851 bytes, three blocks and 123 bytes, so it
// does not end on a block boundary. Members are initialised in the order written, and e_ needs
// body_ to come first.
class Resume : public WeightsTest {
 protected:
  std::string body_ = blob(3 * 1048576 + 123, 7);
  Json e_ = entry_for(body_);
  fs::path dest_ = tmp_ / "c" / "big.bin";
  // The suffix has to match the one place_resumable uses. The name holds no process id, which is
  // what lets a later call find and continue the file.
  fs::path partial_ = tmp_ / "c" / "big.bin.resume";
  void fetch(const std::string& url, const detail::ProgressFn& p = {}) {
    detail::place_resumable(url, dest_, e_["sha256"].get<std::string>(), e_["size"], p);
  }
};

TEST_F(Resume, DroppedConnectionIsContinuedWithARangeRequest) {
  TestServer first;
  serve_cut(first.http(), "/big.bin", body_, 1500000);
  EXPECT_THROW(fetch(first.url("/big.bin")), HttpTransferError);
  // How much arrives before the break is not fixed, so the test accepts any amount from 1 byte up
  // to the cut and uses the measured size from here on.
  const auto have = fs::file_size(partial_);
  EXPECT_GT(have, 0u);
  EXPECT_LE(have, 1500000u);
  // Continuing works by appending, so what is kept must be an exact prefix of the body.
  EXPECT_EQ(read_file(partial_), body_.substr(0, have));
  EXPECT_FALSE(fs::exists(dest_));

  // A second server has another address. The download is continued all the same, because progress
  // lives in the partial file and not in the address.
  TestServer second;
  second.serve("/big.bin", body_);
  std::vector<std::int64_t> done;
  fetch(second.url("/big.bin"), [&](std::int64_t d, std::int64_t) { done.push_back(d); });
  EXPECT_EQ(read_file(dest_), body_);
  EXPECT_FALSE(fs::exists(partial_));
  // Exactly one request, starting at the first byte still lacking: with 1500000 bytes kept, the
  // header is "bytes=1500000-".
  EXPECT_THAT(second.ranges_seen(), ElementsAre("bytes=" + std::to_string(have) + "-"));
  EXPECT_THAT(second.agents(), ElementsAre("ostra"));
  ASSERT_FALSE(done.empty());
  // Progress counts the bytes kept from the earlier attempt, so the first report already lies
  // above them and the last equals the full size.
  EXPECT_GT(done.front(), static_cast<std::int64_t>(have));
  EXPECT_EQ(done.back(), static_cast<std::int64_t>(body_.size()));
}

TEST_F(Resume, WholeAnswerToARangeRequestStartsOver) {
  // Content that is no prefix of the body. If the server's whole answer were appended to it, the
  // checksum would fail.
  write_file(partial_, std::string(100, 'z'));
  TestServer s;
  s.serve("/big.bin", body_, /*ranges=*/false);
  std::vector<std::int64_t> done;
  fetch(s.url("/big.bin"), [&](std::int64_t d, std::int64_t) { done.push_back(d); });
  EXPECT_EQ(read_file(dest_), body_);
  EXPECT_THAT(s.ranges_seen(), ElementsAre("bytes=100-"));
  // The count has started again from zero: the first report covers at most one block, without the
  // 100 discarded bytes.
  EXPECT_LE(done.front(), static_cast<std::int64_t>(detail::BLOCK));
}

TEST_F(Resume, CompletePartialFileAnswered416IsVerifiedAndPlaced) {
  TestServer s;
  s.serve("/big.bin", body_);
  // A complete partial file makes the request start at the body's size, one past the last byte.
  // The server has nothing to send for that range, so the file on disk is verified and placed as
  // it is.
  write_file(partial_, body_);
  fetch(s.url("/big.bin"));
  EXPECT_EQ(read_file(dest_), body_);
  EXPECT_THAT(s.ranges_seen(), ElementsAre("bytes=" + std::to_string(body_.size()) + "-"));

  fs::remove(dest_);
  std::string wrong = body_;
  // One flipped bit keeps the length right, so the digest alone can catch it.
  wrong[5] ^= 1;
  write_file(partial_, wrong);
  EXPECT_THROW(fetch(s.url("/big.bin")), ChecksumMismatch);
  // The partial file must go after a mismatch. If it stayed, the next call would find it complete
  // and fail on the same bytes again.
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(Resume, ErrorStatusLeavesThePartialFileAndLongerPartialIsDropped) {
  TestServer s;
  s.http().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  s.serve("/big.bin", body_);
  write_file(partial_, body_.substr(0, 100));
  try {
    fetch(s.url("/gone"));
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  // An error status says nothing about the bytes already held, so they are kept for a later
  // attempt.
  EXPECT_EQ(read_file(partial_), body_.substr(0, 100));

  // Five bytes longer than the expected size, so it cannot be a prefix of the file. It is dropped
  // and the file is requested whole; the empty string recorded as the last range stands for a
  // request without a Range header.
  write_file(partial_, body_ + "extra");
  fetch(s.url("/big.bin"));
  EXPECT_EQ(read_file(dest_), body_);
  EXPECT_EQ(s.ranges_seen().back(), "");
}

TEST_F(Resume, StalledServerEndsOnTheTimeLimit) {
  detail::set_transfer_timeout_for_tests(std::chrono::milliseconds(300));
  TestServer s;
  // The handler watches this flag so that shutting the server down does not have to wait for the
  // loop to run out.
  const auto& stopping = s.stopping();
  s.http().Get("/slow", [&stopping](const httplib::Request&, httplib::Response& res) {
    // Promises 1000 bytes, sends 10 and then goes quiet without closing, so the client has nothing
    // but its own time limit to end the wait.
    res.set_content_provider(1000, "application/octet-stream",
                             [&stopping](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("0123456789", 10);
                               // The stall lasts up to 3 seconds, longer than the 2 seconds
                               // allowed below. A client that ignored its 300 ms limit would
                               // therefore fail the test rather than just run slowly.
                               const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                               while (!stopping && std::chrono::steady_clock::now() < end) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               return false;
                             });
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(fetch(s.url("/slow")), HttpTransferError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Bytes received before the time limit are on disk and can be continued from.
  EXPECT_EQ(read_file(partial_), "0123456789");
}

TEST_F(Resume, RedirectIsFollowedButNeverToAFileUrl) {
  write_file(tmp_ / "secret", "local file");
  TestServer s;
  s.serve("/big.bin", body_);
  s.http().Get("/moved", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(s.url("/big.bin"));
  });
  const std::string local = file_url(tmp_ / "secret");
  s.http().Get("/to-file", [local](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(local);
  });
  fetch(s.url("/moved"));
  EXPECT_EQ(read_file(dest_), body_);
  // The size and digest are those of the local file, so verification would accept it if the
  // redirect were followed. The refusal has to come from opening the address.
  const Json le = entry_for("local file");
  EXPECT_THROW(detail::place(detail::url_opener(s.url("/to-file")), tmp_ / "r" / "x",
                             le["sha256"].get<std::string>(), le["size"], {}),
               HttpOpenError);
  EXPECT_FALSE(fs::exists(tmp_ / "r" / "x"));
  // The trailing parentheses call the opener; building and opening together must raise ValueError
  // for an address without a scheme.
  EXPECT_THROW(detail::url_opener("no-scheme/x")(), ValueError);
}

// Shared setup for split files. The parts have 1000, 1500 and 700 bytes and different seeds, so
// joining them in the wrong order would change the digest of the 3200-byte whole.
class Parts : public WeightsTest {
 protected:
  std::vector<std::string> parts_ = {blob(1000, 1), blob(1500, 2), blob(700, 3)};
  std::string whole_ = parts_[0] + parts_[1] + parts_[2];
  fs::path mirror_ = tmp_ / "mirror";
  fs::path dest_ = tmp_ / "c" / "big.onnx";
  // Builds the manifest entry and, as a side effect, writes the parts to the mirror folder, so it
  // must be called before a fetch. With good_whole false the entry describes the whole plus one
  // byte, 3201 in all: each part still verifies, and the joined file does not.
  Json meta(bool good_whole = true) {
    Json m = entry_for(good_whole ? whole_ : whole_ + "x");
    m["parts"] = Json::array();
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      Json p = entry_for(parts_[i]);
      // Part names count from 1, so index 0 becomes big.onnx.p1.
      p["name"] = "big.onnx.p" + std::to_string(i + 1);
      m["parts"].push_back(p);
      write_file(mirror_ / p["name"].get<std::string>(), parts_[i]);
    }
    return m;
  }
};

TEST_F(Parts, ValidPartsAreReusedOthersFetchedThenJoinedInOrder) {
  const Json m = meta();
  // p1 is already correct and must be reused; p2 has the right name but wrong content and must be
  // fetched again. Presence alone is not enough for a part.
  write_file(tmp_ / "c" / "big.onnx.p1", parts_[0]);
  write_file(tmp_ / "c" / "big.onnx.p2", "corrupt");
  ::testing::internal::CaptureStderr();
  // The two extra slashes are dropped: the addresses printed below have a single one before the
  // file name.
  detail::fetch_parts(file_url(mirror_) + "//", dest_, m, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "    part 1/3  big.onnx.p1  already present\n"
                 "    part 2/3  <- " + file_url(mirror_ / "big.onnx.p2") + "\n\n"
                 "    part 3/3  <- " + file_url(mirror_ / "big.onnx.p3") + "\n\n");
  EXPECT_EQ(read_file(dest_), whole_);
  // After a successful join the parts are deleted, leaving just the target.
  EXPECT_THAT(listing(tmp_ / "c"), ElementsAre("big.onnx"));
}

TEST_F(Parts, JoinMismatchKeepsPartsAndLeavesNoTarget) {
  const Json m = meta(/*good_whole=*/false);
  EXPECT_THROW(detail::fetch_parts(file_url(mirror_), dest_, m, false), ChecksumMismatch);
  // The parts passed their own checks, so they stay for another attempt, while the joined file
  // that failed is not left under the target's name.
  EXPECT_THAT(listing(tmp_ / "c"), ElementsAre("big.onnx.p1", "big.onnx.p2", "big.onnx.p3"));
}

TEST_F(Parts, FailedPartKeepsEarlierPartsAndUnsafeNamesAreRefused) {
  Json m = meta();
  // Removed after meta() has written it, so the first two parts succeed and the third cannot be
  // opened.
  fs::remove(mirror_ / "big.onnx.p3");
  EXPECT_ANY_THROW(detail::fetch_parts(file_url(mirror_), dest_, m, false));
  EXPECT_THAT(listing(tmp_ / "c"), ElementsAre("big.onnx.p1", "big.onnx.p2"));
  // This name would lead out of the target folder. It belongs to the first part, so it is met
  // before the missing third one.
  m["parts"][0]["name"] = "../escape";
  EXPECT_THROW(detail::fetch_parts(file_url(mirror_), dest_, m, false), WeightsError);
}

class Download : public WeightsTest {};

TEST_F(Download, OriginFailureThenMirrorSuccess) {
  const std::string body = blob(5000);
  TestServer s;
  s.http().Get("/pub/m.onnx", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  s.serve("/mirror/m.onnx", body);
  Json e = entry_for(body);
  e["origin"] = s.url("/pub/m.onnx");
  e["license"] = {{"name", "Apache-2.0"}};
  use_manifest(Json{{"detect", {{"m.onnx", e}}}});
  // The trailing slash must not show up twice in the mirror address printed below.
  ScopedEnv base("OSTRA_WEIGHTS_BASE_URL", s.url("/mirror/"));
  ::testing::internal::CaptureStderr();
  const auto got = download_module("detect");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(got, ElementsAre(cache("detect") / "m.onnx"));
  // The blank line after each attempt is printed for the failed one as well, and the second
  // attempt is marked as a retry. No progress text appears, since captured standard error is not a
  // terminal.
  EXPECT_EQ(err, "  m.onnx  <- " + s.url("/pub/m.onnx") + "  [origin]\n\n"
                 "  m.onnx  <- " + s.url("/mirror/m.onnx") + "  [mirror]  (retrying elsewhere)\n\n");
  EXPECT_EQ(read_file(cache("detect") / "m.onnx"), body);
  EXPECT_THAT(read_file(cache("detect") / "LICENSES.txt"), HasSubstr("    licence : Apache-2.0\n"));

  // Present now: a second call touches no network and says so.
  ::testing::internal::CaptureStderr();
  // The result lists files that were already present too, not just those fetched by this call.
  EXPECT_THAT(download_module("detect"), ElementsAre(cache("detect") / "m.onnx"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "  m.onnx  already present\n");
}

TEST_F(Download, EverySourceFailingNamesEachAttempt) {
  TestServer s;
  s.http().Get("/pub/a.onnx", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // 12 bytes where the entry for "the file" expects 8, so this source answers with success and is
  // still rejected on the size.
  s.serve("/mirror/a.onnx", "not the file");
  s.serve("/mirror/b.onnx", "b");
  Json a = entry_for("the file");
  a["origin"] = s.url("/pub/a.onnx");
  // b.onnx comes first and can be fetched. It shows that a file already placed survives the
  // failure of a later one.
  use_manifest(Json{{"detect", {{"b.onnx", entry_for("b")}, {"a.onnx", a}}}});
  write_file(cache("detect") / "LICENSES.txt", "before");
  ScopedEnv base("OSTRA_WEIGHTS_BASE_URL", s.url("/mirror"));
  try {
    download_module("detect", {}, DownloadOptions{.show = false});
    FAIL();
  } catch (const WeightsError& e) {
    // Each attempt gets one line, in the order tried. The second names the temporary file, which
    // carries the process id, because verification runs before the rename.
    EXPECT_EQ(std::string(e.what()),
              "could not fetch 'a.onnx' from any source:\n"
              "        " + s.url("/pub/a.onnx") + " -> HTTP 404\n"
              "        " + s.url("/mirror/a.onnx") + " -> a.onnx." + std::to_string(::getpid()) +
                  ".part: size 12 != expected 8\n"
              "        offline? use `ostra models import <folder>`");
  }
  EXPECT_EQ(read_file(cache("detect") / "b.onnx"), "b");
  EXPECT_FALSE(fs::exists(cache("detect") / "a.onnx"));
  EXPECT_EQ(read_file(cache("detect") / "LICENSES.txt"), "before");

  // An unreachable mirror gives the client's reason.
  ScopedEnv dead("OSTRA_WEIGHTS_BASE_URL", file_url(tmp_ / "nowhere"));
  try {
    // With the mirror first the two attempts are reported in the opposite order. The mirror's
    // reason is left open in the check, as it comes from the client library.
    download_module("detect", {}, DownloadOptions{.show = false, .mirror_first = true});
    FAIL();
  } catch (const WeightsError& e) {
    EXPECT_THAT(e.what(), HasSubstr("        " + file_url(tmp_ / "nowhere" / "a.onnx") + " -> "));
    EXPECT_THAT(e.what(), HasSubstr("\n        " + s.url("/pub/a.onnx") + " -> HTTP 404\n"));
  }
}

TEST_F(Download, DroppedTransferEndsTheCallWithoutTryingTheMirror) {
  const std::string body = blob(300000);
  TestServer s;
  // 1000 of 300000 bytes arrive. Unlike a 404 or a bad checksum, a transfer that breaks off is
  // passed on to the caller as HttpTransferError.
  serve_cut(s.http(), "/pub/m.onnx", body, 1000);
  s.serve("/mirror/m.onnx", body);
  Json e = entry_for(body);
  e["origin"] = s.url("/pub/m.onnx");
  use_manifest(Json{{"detect", {{"m.onnx", e}}}});
  ScopedEnv base("OSTRA_WEIGHTS_BASE_URL", s.url("/mirror"));
  EXPECT_THROW(download_module("detect", {}, DownloadOptions{.show = false}), HttpTransferError);
  // Requests are recorded for routes set up with serve(). The origin route comes from serve_cut
  // and leaves no trace here, so an empty list speaks for the mirror alone.
  EXPECT_TRUE(s.ranges_seen().empty());  // the mirror was never asked
  EXPECT_FALSE(fs::exists(cache("detect") / "m.onnx"));
}

TEST_F(Download, SplitFileComesWholeFromTheOriginAndInPartsFromTheMirror) {
  const std::string p1 = blob(800, 1), p2 = blob(600, 2), whole = p1 + p2;
  write_file(tmp_ / "mirror" / "s.onnx.001", p1);
  write_file(tmp_ / "mirror" / "s.onnx.002", p2);
  write_file(tmp_ / "pub" / "s.onnx", whole);
  Json e = entry_for(whole);
  e["origin"] = file_url(tmp_ / "pub" / "s.onnx");
  // Two objects in braces become a JSON array. nlohmann turns a brace list into an object only if
  // each element is itself a pair starting with a string.
  e["parts"] = {entry_for(p1), entry_for(p2)};
  e["parts"][0]["name"] = "s.onnx.001";
  e["parts"][1]["name"] = "s.onnx.002";
  use_manifest(Json{{"crane", {{"s.onnx", e}}}});
  ScopedEnv base("OSTRA_WEIGHTS_BASE_URL", file_url(tmp_ / "mirror"));
  download_module("crane", {}, DownloadOptions{.show = false});
  EXPECT_EQ(read_file(cache("crane") / "s.onnx"), whole);

  // Without this the cached copy would count as present and no source would be tried.
  fs::remove(cache("crane") / "s.onnx");
  fs::remove(tmp_ / "pub" / "s.onnx");  // the publisher is gone: the parts serve
  ::testing::internal::CaptureStderr();
  download_module("crane");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The part lines follow the retry notice: the whole file is tried at the origin first, and
  // splitting concerns just the mirror.
  EXPECT_THAT(err, HasSubstr("  (retrying elsewhere)\n    part 1/2  <- " +
                             file_url(tmp_ / "mirror" / "s.onnx.001") + "\n"));
  EXPECT_EQ(read_file(cache("crane") / "s.onnx"), whole);
  EXPECT_THAT(listing(cache("crane")), ElementsAre("s.onnx"));
}

TEST_F(Download, EnsureDownloadsUnlessTheSiteSuppliesWeights) {
  write_file(tmp_ / "mirror" / "m.onnx", "weights");
  use_manifest(Json{{"detect", {{"m.onnx", entry_for("weights")}}}});
  ScopedEnv base("OSTRA_WEIGHTS_BASE_URL", file_url(tmp_ / "mirror"));
  {
    // The mirror could serve the file, so the error comes from the variable being set and not from
    // a failed download.
    ScopedEnv site("OSTRA_MODEL_DIR", "/site/weights");
    EXPECT_THROW(ensure("detect"), WeightsNotFound);
  }
  // An empty value counts as not set, and ensure() may download again.
  ScopedEnv site("OSTRA_MODEL_DIR", "");
  ::testing::internal::CaptureStderr();
  ensure("detect");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(cache("detect") / "m.onnx"), "weights");
}

class Import : public WeightsTest {};

TEST_F(Import, BothLayoutsFlatFirstWithTheSameChecks) {
  use_manifest(Json{{"detect", {{"a.onnx", entry_for("A")}, {"b.onnx", entry_for("B")}}}});
  const fs::path src = tmp_ / "usb";
  write_file(src / "a.onnx", "A");
  write_file(src / "detect" / "a.onnx", "wrong");  // never looked at: the flat one wins
  write_file(src / "detect" / "b.onnx", "B");
  write_file(hand("detect") / "b.onnx", "B");       // hand-placed files are copied all the same
  ::testing::internal::CaptureStderr();
  const auto got = import_module_files("detect", src);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Paths come back in manifest order and point into the cache, whichever layout supplied the
  // file.
  EXPECT_THAT(got, ElementsAre(cache("detect") / "a.onnx", cache("detect") / "b.onnx"));
  EXPECT_EQ(err, "  a.onnx  <- " + (src / "a.onnx").string() + "\n\n"
                 "  b.onnx  <- " + (src / "detect" / "b.onnx").string() + "\n\n");
  EXPECT_EQ(read_file(cache("detect") / "b.onnx"), "B");

  // The copy in the cache makes the first call skip a.onnx, so the changed source goes unnoticed.
  // With force it is copied and checked again, and the mismatch leaves the old cached "A" in
  // place.
  write_file(src / "a.onnx", "changed");
  EXPECT_NO_THROW(import_module_files("detect", src, {}, ImportOptions{.show = false}));
  EXPECT_THROW(import_module_files("detect", src, {}, ImportOptions{.force = true, .show = false}),
               ChecksumMismatch);
  EXPECT_EQ(read_file(cache("detect") / "a.onnx"), "A");
  EXPECT_THAT(listing(cache("detect")), ElementsAre("a.onnx", "b.onnx"));
}

// A file without a checksum cannot be fetched or verified: download and ensure refuse it before
// any source is tried, import copies it as it is, and a present copy is left alone.
TEST_F(Import, FileWithoutChecksumIsRefusedByDownloadAndCopiedByImport) {
  use_manifest(Json{{"crane", {{"crane_cranep_visa.onnx", {{"sha256", nullptr}, {"size", nullptr}}}}}});
  // The mirror does hold the file, so the refusal below cannot be put down to a missing source.
  write_file(tmp_ / "mirror" / "crane_cranep_visa.onnx", "from the mirror");
  ScopedEnv mirror("OSTRA_WEIGHTS_BASE_URL", file_url(tmp_ / "mirror"));
  const std::string refusal =
      "no checksum is known for crane_cranep_visa.onnx: place it by hand or with ostra models import";
  // Returns the message of a WeightsError, or a marker text when nothing was thrown, so that a
  // quiet success never equals an expected message. Other exception types pass through and fail
  // the test.
  const auto error_of = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const WeightsError& e) {
      return e.what();
    }
    return "<no error>";
  };
  EXPECT_EQ(error_of([] { download_module("crane", {}, DownloadOptions{.show = false}); }), refusal);
  EXPECT_EQ(error_of([] { ensure("crane"); }), refusal);
  EXPECT_FALSE(fs::exists(cache("crane") / "crane_cranep_visa.onnx"));

  write_file(tmp_ / "usb" / "crane_cranep_visa.onnx", "site copy");
  EXPECT_THAT(import_module_files("crane", tmp_ / "usb", {}, ImportOptions{.show = false}),
              ElementsAre(cache("crane") / "crane_cranep_visa.onnx"));
  EXPECT_EQ(read_file(cache("crane") / "crane_cranep_visa.onnx"), "site copy");
  EXPECT_THAT(listing(cache("crane")), ElementsAre("crane_cranep_visa.onnx"));

  // A present copy satisfies both calls, because there is nothing to fetch. Force asks for a new
  // download, which needs a checksum, so it is refused again and the copy stays.
  EXPECT_NO_THROW(download_module("crane", {}, DownloadOptions{.show = false}));
  EXPECT_NO_THROW(ensure("crane"));
  EXPECT_EQ(error_of([] { download_module("crane", {}, DownloadOptions{.force = true, .show = false}); }),
            refusal);
  EXPECT_EQ(read_file(cache("crane") / "crane_cranep_visa.onnx"), "site copy");
}

TEST_F(Import, MissingFileNamesBothPlaces) {
  use_manifest(Json{{"detect", {{"dfine_m_coco.onnx", entry_for("x")}}}});
  try {
    // The folder F is never created. A missing folder gives the same message as a missing file,
    // with the flat path named before the one in the module's subfolder.
    import_module_files("detect", tmp_ / "F", {}, ImportOptions{.show = false});
    FAIL();
  } catch (const WeightsNotFound& e) {
    EXPECT_EQ(std::string(e.what()),
              "'detect' file not found: dfine_m_coco.onnx\n        looked in: " +
                  (tmp_ / "F" / "dfine_m_coco.onnx").string() + " \u00b7 " +
                  (tmp_ / "F" / "detect" / "dfine_m_coco.onnx").string());
  }
}

TEST_F(Import, UnsafeManifestFileNameIsRefused) {
  // Two steps up from the module's cache folder lead past the set folder, to cache/models/x.onnx.
  // That is the path checked at the end.
  use_manifest(Json{{"detect", {{"../../x.onnx", entry_for("x")}}}});
  write_file(tmp_ / "x.onnx", "x");
  EXPECT_THROW(import_module_files("detect", tmp_ / "usb" / "deeper", {}, ImportOptions{.show = false}),
               WeightsError);
  EXPECT_FALSE(fs::exists(tmp_ / "cache" / "models" / "x.onnx"));
}

}  // namespace
}  // namespace ostra::weights::testing
