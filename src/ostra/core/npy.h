// NPY and NPZ (numpy's array file and zip of array files) read and write for cv::Mat,
// interoperable with numpy both ways. Functions are stateless and safe from any thread; two
// writers of the same target path race on the final rename (the last one wins, never a mix).
//
// Shapes (numpy <-> cv::Mat):
//   (n,)                 <-> n x 1 single-channel Mat (OpenCV's vector convention); a 1 x n
//                            Mat writes (1, n).
//   (r, c)               <-> r x c single-channel Mat
//   (r, c, k), k <= 512  <-> r x c Mat with k channels (a multi-channel 2-D Mat writes this)
//   (r, c, k), k > 512,
//   and any >= 4 dims    <-> n-dimensional single-channel Mat of that shape (writes its shape)
//   ()                   <-> 1 x 1 Mat on read (a Mat never writes a 0-d array)
//   0-element arrays round-trip with their shape (e.g. (0,), (0, 3)).
// dtypes: float16/32/64, int8/16/32, uint8/16 <-> CV_16F/32F/64F, CV_8S/16S/32S, CV_8U/16U.
//   bool is read as CV_8U holding 0/1 and, like every CV_8U Mat, written back as uint8.
//   int64/uint32/uint64 are read as CV_64F when every value is exactly representable as a
//   double, otherwise refused with ValueError. Only little-endian (or byte-order free) data
//   is accepted; fortran_order=True arrays are read in the right element order.
// Every Mat returned owns its memory and is continuous; non-continuous input is copied.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace ostra {

// Named numeric arrays; each Mat owns its memory.
using NdArrays = std::map<std::string, cv::Mat>;

}  // namespace ostra

namespace ostra::npy {

// The bytes of a .npy file (version 1.0 header, or 2.0 when the header needs it) for `m`.
// Every OpenCV depth has a dtype; a default-constructed Mat writes a (0,) uint8 array.
// Throws ValueError only for a Mat whose shape can't be described (it never happens for
// Mats built by OpenCV).
std::string to_npy(const cv::Mat& m);

// Parses .npy bytes (header versions 1.0, 2.0 and 3.0). Throws ValueError for a bad magic,
// header or shape, truncated data, big-endian or unsupported dtypes (object, complex, strings),
// and int64/uint32/uint64 values that a double can't hold exactly.
cv::Mat from_npy(std::string_view bytes);

// The most a .npz may unpack to, all members together (4 GiB): far above any model state, and a
// crafted archive cannot make a reader allocate more.
inline constexpr std::size_t NPZ_MAX_BYTES = std::size_t{1} << 32;

// Reads every <name>.npy member of the .npz at `path` into a map keyed by <name>; members
// without the .npy suffix are ignored. Throws RuntimeError when the file can't be opened
// (missing, no permission), ValueError when it is not a zip or is damaged, when its .npy
// members unpack to more than `max_bytes` together, and ValueError naming the member for a
// member that from_npy refuses.
NdArrays load_npz(const std::filesystem::path& path, std::size_t max_bytes = NPZ_MAX_BYTES);

// The same for an archive already open as `fd`, read from its start (the caller keeps and
// closes `fd`; its file offset moves); `path` only names it in messages.
NdArrays load_npz(int fd, const std::filesystem::path& path, std::size_t max_bytes = NPZ_MAX_BYTES);

// Writes `arrays` as an .npz at `path` (members <name>.npy; deflated when `compressed`, else
// stored like np.savez). Written beside the target then renamed, so a reader never sees a
// half-written file; an empty map writes an empty (valid) archive. Throws ValueError for a
// name that is empty or holds '/' and for an unsupported Mat type, RuntimeError when the file
// can't be written (the target is then left as it was).
void save_npz(const std::filesystem::path& path, const NdArrays& arrays, bool compressed = false);

}  // namespace ostra::npy
