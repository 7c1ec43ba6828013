// NPY/NPZ: round trips through our own reader, byte equality with np.save, and both
// directions of .npz exchange with numpy (Debian's /usr/bin/python3 as the reference).
#include "ostra/core/npy.h"

#include <sys/resource.h>

#include <cstring>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "ostra/core/errors.h"
#include "support/support.h"

namespace ostra::npy {
namespace {

using test::TempDir;

// Converts cv::Mat to NumPy's NPY and NPZ formats and back, and checks the result from three
// sides: round trips, byte strings and archives built or patched by hand, and exchange with numpy
// run in a child process. The numpy tests skip themselves when that Python is missing. Their array
// values need no reference files, because a Python snippet and expected_value compute the same
// elements from the same formulas; the two must be changed together. Refusals are checked by error
// type and message.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != b.type() || a.dims != b.dims) return false;
  for (int d = 0; d < a.dims; ++d)
    if (a.size[d] != b.size[d]) return false;
  // A region of a larger Mat has gaps between its rows; clone packs them so memcmp can walk one
  // block.
  const cv::Mat ca = a.isContinuous() ? a : a.clone();
  const cv::Mat cb = b.isContinuous() ? b : b.clone();
  // Empty Mats may have a null data pointer, which memcmp must not be given even for zero bytes.
  return ca.total() * ca.elemSize() == 0 ||
         std::memcmp(ca.data, cb.data, ca.total() * ca.elemSize()) == 0;
}

// Built from size and dims, because rows and cols are -1 for a Mat of more than two dimensions.
// Channels are not part of the shape.
std::vector<int> shape_of(const cv::Mat& m) { return {m.size.p, m.size.p + m.dims}; }

cv::Mat random_mat(const std::vector<int>& sizes, int type) {
  cv::Mat m(static_cast<int>(sizes.size()), sizes.data(), type);
  if (m.total() == 0) return m;
  // flat is a one-row byte view of m's own buffer, so filling it fills m whatever its type or
  // number of dimensions.
  cv::Mat flat(1, static_cast<int>(m.total() * m.elemSize()), CV_8U, m.data);
  cv::randu(flat, 0, 256);  // random bytes: covers NaN payloads and every bit pattern
  return m;
}

// Runs a python script (argv[1] = the temp folder) and returns its stdout; fails on error.
std::string run_python(const TempDir& dir, const std::string& script) {
  test::write_file(dir / "script.py", script);
  std::string out;
  // With 2>&1 a Python traceback lands in out and so in the failure message.
  const int rc = test::run_command("/usr/bin/python3 " + (dir / "script.py").string() + " " +
                                       dir.path().string() + " 2>&1",
                                   &out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// Returns the message of an E thrown by f. An exception of another type passes through and fails
// the test, and the fixed text for no exception makes a missing refusal readable in a comparison.
template <typename E>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Npy, RoundTripKeepsTypeShapeAndBytes) {
  struct Case {
    const char* what;
    std::vector<int> sizes;
    int type;
  };
  // A 3-D array whose last axis fits into channels comes back as a 2-D Mat, as the (4, 4, 3) array
  // of the numpy exchange does. So the 3-D cases here end in 600 and 700, above OpenCV's limit of
  // 512 channels, to keep their shape.
  const std::vector<Case> cases = {
      {"vector", {7, 1}, CV_32F},
      {"matrix u8", {3, 4}, CV_8U},
      {"matrix i8", {3, 4}, CV_8S},
      {"matrix u16", {2, 5}, CV_16U},
      {"matrix i16", {2, 5}, CV_16S},
      {"matrix i32", {2, 5}, CV_32S},
      {"matrix f16", {2, 5}, CV_16F},
      {"matrix f64", {2, 5}, CV_64F},
      {"bgr image", {4, 6}, CV_8UC3},
      {"512 channels", {2, 2}, CV_MAKETYPE(CV_32F, 512)},
      {"feature grid, > 512 channels", {3, 3, 600}, CV_32F},
      {"4-d", {2, 3, 4, 5}, CV_64F},
      {"empty rows", {0, 3}, CV_32F},
      {"empty vector", {0, 1}, CV_64F},
      {"empty 3-d", {2, 0, 700}, CV_32F},
  };
  for (const auto& c : cases) {
    const cv::Mat m = random_mat(c.sizes, c.type);
    const cv::Mat back = from_npy(to_npy(m));
    EXPECT_TRUE(same_bytes(m, back)) << c.what;
    EXPECT_EQ(shape_of(back), c.sizes) << c.what;
  }
}

TEST(Npy, NonContinuousInputWritesOnlyItsElements) {
  const cv::Mat parent = random_mat({6, 8}, CV_16UC2);
  // The region is 4 rows of 3 elements, 12 bytes each, while a parent row takes 32. A writer that
  // copied 48 bytes from the first element on would pick up neighbours outside the region.
  const cv::Mat roi = parent(cv::Rect(1, 2, 3, 4));
  ASSERT_FALSE(roi.isContinuous());
  const cv::Mat back = from_npy(to_npy(roi));
  EXPECT_TRUE(back.isContinuous());
  EXPECT_TRUE(same_bytes(roi.clone(), back));
}

TEST(Npy, DefaultMatWritesAnEmptyVector) {
  const cv::Mat back = from_npy(to_npy(cv::Mat()));
  EXPECT_EQ(shape_of(back), (std::vector<int>{0, 1}));
}

// Builds an NPY file by hand: magic, version, header length with the low byte first, header, data.
// Spaces and a final newline pad the header so that the data starts at a multiple of 64. The
// 57-character '<f4' header with shape (2,) needs 10 + 57 + 1 = 68 bytes in version 1, so 60
// spaces bring it to 128 and the length field holds 118.
std::string npy_bytes(const std::string& header, const std::string& data, int version = 1) {
  std::string h = header;
  const size_t prefix = version == 1 ? 10 : 12;
  while ((prefix + h.size() + 1) % 64) h += ' ';
  h += '\n';
  std::string out = "\x93NUMPY";
  out += static_cast<char>(version);
  out += '\0';
  const size_t n = h.size();
  out += static_cast<char>(n & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  // The upper half of the 4-byte length is written as zero, so the padded header must stay below
  // 65536 bytes.
  if (version != 1) out += std::string(2, '\0');
  return out + h + data;
}

TEST(Npy, ReadsHeaderVersionsAndSpecialDtypes) {
  // The explicit length keeps the literal whole; it begins with a NUL byte, which would otherwise
  // end the string at once.
  const std::string two_f32("\x00\x00\x80\x3f\x00\x00\x00\x40", 8);  // 1.0f, 2.0f
  for (int version : {1, 2, 3}) {
    const cv::Mat m =
        from_npy(npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", two_f32,
                           version));
    EXPECT_EQ(shape_of(m), (std::vector<int>{2, 1})) << version;
    EXPECT_EQ(m.at<float>(1), 2.0F) << version;
  }
  // bool: any non-zero byte is true, read back as 0/1 uint8.
  const cv::Mat b = from_npy(npy_bytes("{'descr': '|b1', 'fortran_order': False, 'shape': (3,), }",
                                       std::string("\x00\x01\x01", 3)));
  EXPECT_EQ(b.type(), CV_8U);
  EXPECT_EQ(cv::countNonZero(b), 2);
  // A 0-d array becomes a 1 x 1 Mat.
  const cv::Mat scalar = from_npy(npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (), }",
                                            std::string("\x00\x00\x00\x00\x00\x00\x08\x40", 8)));
  EXPECT_EQ(shape_of(scalar), (std::vector<int>{1, 1}));
  EXPECT_EQ(scalar.at<double>(0), 3.0);
  // Column-major data comes back in row-major order.
  std::string f_data;
  // These are the columns of the matrix 0 1 2 / 3 4 5, one after another: 0 3, then 1 4, then 2 5.
  // Value 4 stands fourth in the data and must end up at row 1, column 1.
  for (int32_t v : {0, 3, 1, 4, 2, 5}) f_data.append(reinterpret_cast<const char*>(&v), 4);
  const cv::Mat f = from_npy(
      npy_bytes("{'descr': '<i4', 'fortran_order': True, 'shape': (2, 3), }", f_data));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.at<int32_t>(i / 3, i % 3), i);
}

TEST(Npy, Wide64BitIntegersBecomeFloat64OnlyWhenExact) {
  // The values are copied as raw bytes, so descr decides how they are read: -1 with '<u8' becomes
  // 18446744073709551615.
  auto i64 = [](std::vector<int64_t> vals, const char* descr) {
    std::string data(reinterpret_cast<const char*>(vals.data()), vals.size() * 8);
    return npy_bytes(std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" +
                         std::to_string(vals.size()) + ",), }",
                     data);
  };
  // Size alone isn't the limit. 2^62 is far above 2^53 but a power of two, so float64 holds it
  // exactly, whereas 2^53 + 1 below needs 54 significant bits and float64 has 53.
  const cv::Mat m = from_npy(i64({-(int64_t{1} << 53), int64_t{1} << 62, 7}, "<i8"));
  EXPECT_EQ(m.type(), CV_64F);
  EXPECT_EQ(m.at<double>(0), -9007199254740992.0);
  EXPECT_EQ(m.at<double>(1), 4611686018427387904.0);
  EXPECT_EQ(m.at<double>(2), 7.0);
  EXPECT_EQ(error_of<ValueError>([&] { from_npy(i64({(int64_t{1} << 53) + 1}, "<i8")); }),
            "npy: int64 value 9007199254740993 can't be held exactly as float64");
  EXPECT_EQ(error_of<ValueError>([&] { from_npy(i64({-1}, "<u8")); }),
            "npy: uint64 value 18446744073709551615 can't be held exactly as float64");
}

TEST(Npy, MalformedInputIsRefusedClearly) {
  const std::string four(4, '\0');
  // Each expected text is a prefix, so the message may go on. Keep the structured dtype case at
  // index 4, because the check after the loop picks it by number and compares the whole message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NUMPY not really", "npy: not an npy file (bad magic)"},
      {npy_bytes("{'descr': '>f4', 'fortran_order': False, 'shape': (1,), }", four),
       "npy: big-endian data is not supported (dtype '>f4')"},
      {npy_bytes("{'descr': '<c8', 'fortran_order': False, 'shape': (1,), }", four),
       "npy: unsupported dtype '<c8'"},
      {npy_bytes("{'descr': '|O', 'fortran_order': False, 'shape': (1,), }", four),
       "npy: unsupported dtype '|O'"},
      {npy_bytes("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (1,), }", four),
       "npy: structured dtypes are not supported"},
      {npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", four),
       "npy: data holds 4 bytes, the header says 8"},
      {npy_bytes("{'descr': '<f4', 'shape': (1,), }", four),
       "npy: header lacks one of 'descr', 'fortran_order', 'shape'"},
      {npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }", four, 4),
       "npy: unsupported npy version 4"},
  };
  for (const auto& [bytes, want] : cases)
    EXPECT_EQ(error_of<ValueError>([&] { from_npy(bytes); }).substr(0, want.size()), want);
  // The refusal of a structured dtype quotes nothing of the header that follows.
  EXPECT_EQ(error_of<ValueError>([&] { from_npy(cases[4].first); }),
            "npy: structured dtypes are not supported");
}

// The arrays both directions of the numpy exchange use: element i (C order) is f(i).
const char* const kPyArrays = R"(
import sys, os, zipfile, numpy as np
d = sys.argv[1]
def arrays():
    return {
        'f32': (np.arange(6, dtype=np.float32) * 0.5 - 1).reshape(2, 3),
        'f64': np.arange(5, dtype=np.float64) / 3,
        'i64': (np.arange(8, dtype=np.int64) - 4).reshape(2, 2, 2),
        'u8': (np.arange(48) % 256).astype(np.uint8).reshape(4, 4, 3),
        'b': np.array([True, False, True]),
        'grid': np.arange(2 * 2 * 600, dtype=np.float32).reshape(2, 2, 600),
        'nd4': np.arange(120, dtype=np.float64).reshape(2, 3, 4, 5),
        'none': np.zeros((0, 3), dtype=np.float32),
    }
)";

// i counts in C order across all axes, channels included. Keys without a formula of their own,
// such as grid and nd4, hold the index itself. Exact comparison works because the f32 values are
// multiples of 0.5 and the f64 values come from the same double division in both languages.
double expected_value(const std::string& key, size_t i) {
  const auto x = static_cast<double>(i);
  if (key == "f32") return x * 0.5 - 1;
  if (key == "f64") return x / 3;
  if (key == "i64") return x - 4;
  if (key == "u8") return static_cast<double>(i % 256);
  if (key == "b") return i % 2 == 0 ? 1 : 0;
  return x;
}

void expect_numpy_arrays(const NdArrays& got) {
  struct Want {
    std::vector<int> shape;
    int type;
  };
  // These are the reader's mapping rules: a 1-D array of n becomes n x 1, a short last axis of a
  // 3-D array becomes channels, 600 is too long for that and stays an axis, int64 turns into
  // float64 and bool into uint8.
  const std::map<std::string, Want> want = {
      {"f32", {{2, 3}, CV_32F}},         {"f64", {{5, 1}, CV_64F}},
      {"i64", {{2, 2}, CV_64FC2}},       {"u8", {{4, 4}, CV_8UC3}},
      {"b", {{3, 1}, CV_8U}},            {"grid", {{2, 2, 600}, CV_32F}},
      {"nd4", {{2, 3, 4, 5}, CV_64F}},   {"none", {{0, 3}, CV_32F}},
  };
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, w] : want) {
    ASSERT_TRUE(got.count(key)) << key;
    const cv::Mat& m = got.at(key);
    EXPECT_EQ(shape_of(m), w.shape) << key;
    EXPECT_EQ(m.type(), w.type) << key;
    ASSERT_TRUE(m.isContinuous()) << key;
    if (m.total() == 0) continue;
    // Channels are laid out as extra elements in one row, which gives numpy's C order. The i64
    // array is 2 x 2 with 2 channels, so flat holds 4 * 2 = 8 elements.
    const cv::Mat flat(1, static_cast<int>(m.total()) * m.channels(), m.depth(), m.data);
    cv::Mat as_double;
    flat.convertTo(as_double, CV_64F);
    for (size_t i = 0; i < as_double.total(); ++i)
      ASSERT_EQ(as_double.at<double>(static_cast<int>(i)), expected_value(key, i))
          << key << " element " << i;
  }
}

class NumpyExchange : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so a machine without numpy reports
  // these tests as skipped and not as failed.
  void SetUp() override {
    if (!test::debian_python("numpy"))
      GTEST_SKIP() << "/usr/bin/python3 with numpy is missing: numpy exchange not checked";
  }
  TempDir dir_;
};

TEST_F(NumpyExchange, ToNpyEqualsNpSaveByteForByte) {
  // int64 and bool are left out because reading turns them into float64 and uint8, so writing them
  // again can't give the same bytes.
  run_python(dir_, std::string(kPyArrays) +
                       "for k, a in arrays().items():\n"
                       "    if a.dtype != np.int64 and a.dtype != bool:\n"
                       "        np.save(os.path.join(d, k + '.npy'), a)\n");
  const NdArrays ours = [&] {
    NdArrays a;
    for (const char* k : {"f32", "f64", "u8", "grid", "nd4", "none"})
      a[k] = from_npy(test::read_file(dir_ / (std::string(k) + ".npy")));
    return a;
  }();
  // Each Mat was read from numpy's file and is written again, so equal bytes cover the header and
  // its padding too, and show that channels go back to being the last axis.
  for (const auto& [k, m] : ours)
    EXPECT_EQ(to_npy(m), test::read_file(dir_ / (k + ".npy"))) << k;
}

TEST_F(NumpyExchange, ReadsNpSavezStoredAndCompressed) {
  run_python(dir_, std::string(kPyArrays) +
                       "np.savez(os.path.join(d, 'stored.npz'), **arrays())\n"
                       "np.savez_compressed(os.path.join(d, 'deflated.npz'), **arrays())\n");
  for (const char* name : {"stored.npz", "deflated.npz"}) {
    SCOPED_TRACE(name);
    expect_numpy_arrays(load_npz(dir_ / name));
  }
}

TEST_F(NumpyExchange, NumpyReadsOurNpzStoredAndCompressed) {
  run_python(dir_, std::string(kPyArrays) + "np.savez(os.path.join(d, 'ref.npz'), **arrays())\n");
  const NdArrays arrays = load_npz(dir_ / "ref.npz");
  save_npz(dir_ / "ours_stored.npz", arrays, false);
  save_npz(dir_ / "ours_deflated.npz", arrays, true);
  // In a zip file method 0 is stored and 8 is deflated. Comparing the set of methods with {method}
  // requires every member to use that one. The final ok is printed only after all the script's
  // assertions hold.
  const std::string out = run_python(
      dir_, std::string(kPyArrays) +
                // int64 comes back as float64 and bool as uint8 (documented); values and shapes
                // must be numpy's own.
                "want = {'i64': np.float64, 'b': np.uint8}\n"
                "for name, method in [('ours_stored.npz', 0), ('ours_deflated.npz', 8)]:\n"
                "    with zipfile.ZipFile(os.path.join(d, name)) as z:\n"
                "        assert {i.compress_type for i in z.infolist()} == {method}, name\n"
                "    got = np.load(os.path.join(d, name))\n"
                "    ref = arrays()\n"
                "    assert sorted(got.files) == sorted(ref), got.files\n"
                "    for k, a in ref.items():\n"
                "        g = got[k]\n"
                "        assert g.dtype == want.get(k, a.dtype), (k, g.dtype)\n"
                "        assert g.shape == a.shape, (k, g.shape)\n"
                "        assert np.array_equal(g, a), k\n"
                "print('ok')\n");
  EXPECT_EQ(out, "ok\n");
}

TEST_F(NumpyExchange, InexactInt64MemberIsNamed) {
  run_python(dir_, "import sys, os, numpy as np\n"
                   "np.savez(os.path.join(sys.argv[1], 'big.npz'), ok=np.arange(3),\n"
                   "         ids=np.array([2**53 + 1], dtype=np.int64))\n");
  const std::string err = error_of<ValueError>([&] { load_npz(dir_ / "big.npz"); });
  EXPECT_NE(err.find("member 'ids.npy' of " + (dir_ / "big.npz").string()), std::string::npos)
      << err;
  EXPECT_NE(err.find("int64 value 9007199254740993"), std::string::npos) << err;
}

TEST_F(NumpyExchange, EmptyArchiveBothWays) {
  save_npz(dir_ / "empty.npz", {});
  EXPECT_TRUE(load_npz(dir_ / "empty.npz").empty());
  const std::string out = run_python(
      dir_, "import sys, os, numpy as np\n"
            "print(len(np.load(os.path.join(sys.argv[1], 'empty.npz')).files))\n"
            "np.savez(os.path.join(sys.argv[1], 'np_empty.npz'))\n");
  EXPECT_EQ(out, "0\n");
  EXPECT_TRUE(load_npz(dir_ / "np_empty.npz").empty());
}

class NpzFiles : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir_;
};

TEST_F(NpzFiles, SaveReplacesTheTargetAndLeavesNoTemporaryFile) {
  const auto target = dir_ / "m.npz";
  save_npz(target, {{"a", random_mat({2, 2}, CV_32F)}, {"b", random_mat({3, 1}, CV_8U)}});
  // The second save has other names than the first. Loading exactly one array shows that the
  // archive was replaced and not added to.
  const NdArrays second = {{"c", random_mat({4, 5}, CV_64F)}};
  save_npz(target, second, true);
  const NdArrays back = load_npz(target);
  ASSERT_EQ(back.size(), 1U);
  EXPECT_TRUE(same_bytes(back.at("c"), second.at("c")));
  EXPECT_EQ(entries(), std::vector<std::string>{"m.npz"});
}

TEST_F(NpzFiles, BadNameKeepsTheOldFile) {
  const auto target = dir_ / "m.npz";
  save_npz(target, {{"a", random_mat({2, 2}, CV_32F)}});
  const std::string before = test::read_file(target);
  for (const std::string bad : {"", "x/y"})
    EXPECT_THROW(save_npz(target, {{bad, random_mat({1, 1}, CV_32F)}}), ValueError) << bad;
  // A refused save must leave the target untouched, or one bad name would cost the arrays saved
  // earlier.
  EXPECT_EQ(test::read_file(target), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"m.npz"});
}

TEST_F(NpzFiles, UnwritableFolderIsARuntimeErrorNamingTheFile) {
  // save_npz doesn't create the missing parent folder. Unlike a folder without write permission,
  // this fails for root too.
  const auto target = dir_ / "missing" / "m.npz";
  const std::string err =
      error_of<RuntimeError>([&] { save_npz(target, {{"a", random_mat({1, 1}, CV_8U)}}); });
  EXPECT_NE(err.find((dir_ / "missing").string()), std::string::npos) << err;
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(NpzFiles, ReadErrorsNameTheFile) {
  const auto missing = dir_ / "none.npz";
  std::string err = error_of<RuntimeError>([&] { load_npz(missing); });
  EXPECT_NE(err.find(missing.string()), std::string::npos) << err;

  const auto junk = dir_ / "junk.npz";
  test::write_file(junk, std::string(200, 'x'));
  err = error_of<ValueError>([&] { load_npz(junk); });
  EXPECT_NE(err.find("junk.npz"), std::string::npos) << err;
  EXPECT_NE(err.find("Not a zip archive"), std::string::npos) << err;

  // A stored member whose bytes were damaged: the CRC check catches it.
  const auto damaged = dir_ / "damaged.npz";
  save_npz(damaged, {{"a", cv::Mat(8, 8, CV_32F, cv::Scalar(1))}});
  std::string bytes = test::read_file(damaged);
  const size_t at = bytes.find(std::string("\x00\x00\x80\x3f", 4));
  ASSERT_NE(at, std::string::npos);
  // This turns 1.0 into 4.0. Length and format stay valid, so only the checksum can tell.
  bytes[at + 3] = 0x40;
  test::write_file(damaged, bytes);
  err = error_of<ValueError>([&] { load_npz(damaged); });
  EXPECT_NE(err.find("entry 'a.npy' of " + damaged.string()), std::string::npos) << err;
  EXPECT_NE(err.find("CRC"), std::string::npos) << err;
}

// Foreign archives are damaged input (ValueError), not a failure of this PC (RuntimeError):
// a multi-disk archive, an encrypted member, and a member whose compressed size runs past the
// archive's end.
TEST_F(NpzFiles, ForeignArchivesAreValueErrors) {
  const auto file = dir_ / "m.npz";
  save_npz(file, {{"a", cv::Mat(2, 2, CV_8U, cv::Scalar(7))}});
  const std::string good = test::read_file(file);
  // The first signature marks the end record, the second the central directory entry. The archive
  // has a single member filled with 7, so its data can't contain either.
  const size_t eocd = good.rfind("PK\x05\x06");
  const size_t central = good.rfind("PK\x01\x02");
  ASSERT_NE(eocd, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  struct Case {
    const char* what;
    size_t at;           // byte patched
    char value;
    const char* says;
  };
  // Offset 4 of the end record is the disk number. In the directory entry, offset 8 holds the
  // flags, whose lowest bit means encrypted, and offsets 20 to 23 the compressed size, low byte
  // first. 0x7f in its top byte claims about 2 GiB.
  const Case cases[] = {
      {"multi-disk", eocd + 4, 1, "Multi-disk"},
      {"encrypted member", central + 8, 1, "password"},
      {"compressed size past the end", central + 23, 0x7f, "entry 'a.npy'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    bytes[c.at] = c.value;
    test::write_file(file, bytes);
    const std::string err = error_of<ValueError>([&] { load_npz(file); });
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

// libzip answers "no such file" for an archive that is there but whose directory points at a
// part that is not (the input the fuzzer found): damaged input, while a missing file stays a
// RuntimeError.
TEST_F(NpzFiles, ArchivePointingAtAMissingPartIsAValueError) {
  const auto file = dir_ / "found.npz";
  test::write_file(file, test::read_file(std::filesystem::path(OSTRA_SOURCE_DIR) / "fuzz/corpus/npz/names-a-missing-part"));
  EXPECT_NE(error_of<ValueError>([&] { load_npz(file); }).find("No such file"), std::string::npos);
  EXPECT_NE(error_of<RuntimeError>([&] { load_npz(dir_ / "absent.npz"); }).find("absent.npz"), std::string::npos);
}

// A member whose headers claim 1 GiB but whose data is a few KiB: the reader refuses it without
// ever holding more memory than the data it read.
TEST_F(NpzFiles, ClaimedSizeIsNotAllocatedAheadOfTheData) {
  const auto crafted = dir_ / "crafted.npz";
  save_npz(crafted, {{"a", cv::Mat(64, 64, CV_32F, cv::Scalar(1))}}, true);
  std::string bytes = test::read_file(crafted);
  const std::uint32_t claim = 1u << 30;
  // The uncompressed size field: offset 22 of the local header, 24 of the central one.
  for (const auto& [signature, offset] : {std::pair{std::string("PK\3\4"), 22},
                                          std::pair{std::string("PK\1\2"), 24}}) {
    const size_t at = bytes.find(signature);
    ASSERT_NE(at, std::string::npos);
    std::memcpy(bytes.data() + at + offset, &claim, 4);
  }
  test::write_file(crafted, bytes);

  // ru_maxrss is the highest memory use of the process so far, in KiB on Linux, and never falls.
  // The difference is how far the load pushed that peak; the allowed 256 * 1024 KiB is a quarter
  // of the claimed 1 GiB.
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  const std::string err = error_of<ValueError>([&] { load_npz(crafted); });
  EXPECT_NE(err.find("entry 'a.npy' of " + crafted.string()), std::string::npos) << err;
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB more at the peak";
}

TEST_F(NpzFiles, MembersBeyondTheLimitAreRefused) {
  const auto target = dir_ / "m.npz";
  save_npz(target, {{"a", cv::Mat(10, 10, CV_8U, cv::Scalar(1))},
                    {"b", cv::Mat(10, 10, CV_8U, cv::Scalar(2))}});
  const std::size_t one = to_npy(cv::Mat(10, 10, CV_8U)).size();
  EXPECT_EQ(load_npz(target, 2 * one).size(), 2U);
  // The limit counts every member together.
  const std::string err = error_of<ValueError>([&] { load_npz(target, 2 * one - 1); });
  EXPECT_EQ(err, "entry 'b.npy' of " + target.string() + " is larger than the limit of " +
                     std::to_string(one - 1) + " bytes");
}

}  // namespace
}  // namespace ostra::npy
