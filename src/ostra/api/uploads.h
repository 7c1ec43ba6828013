// Teaching-image uploads: the multipart/form-data body a browser sends for a file input, the
// check that every file is an image, and the names the server stores them under. The parsing
// and the check are pure functions of the request's bytes (any thread; a fuzz target calls them
// as the server does); store_images writes into one folder and serialises its writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "ostra/core/errors.h"
#include "ostra/utils/pixel_budget.h"

namespace ostra::api {

// The largest upload request the image routes read (all files of one request together).
inline constexpr std::size_t MAX_UPLOAD_BYTES = std::size_t{64} << 20;

// One file part of a multipart body: the file name the client gave (possibly empty, with
// folders, or hostile) and its bytes, a view into the body passed to parse_multipart.
struct UploadPart {
  std::string filename;
  std::string_view data;
};

// The file parts of a multipart/form-data body, in body order; parts without a filename
// parameter (plain form fields) are left out. `content_type` is the request's Content-Type
// ("multipart/form-data; boundary=..."; type and parameter names in any case, the boundary
// quoted or not). Parts must be delimited with CRLF as RFC 2046 says. The views point into
// `body`, which must outlive them.
// Throws ValueError ("the upload is not multipart/form-data ...", "... has no boundary",
// "the upload is malformed: ...") for a content type or body that is not such a form, for more
// than 10,000 parts, and for a part whose header block exceeds 16 KiB.
std::vector<UploadPart> parse_multipart(std::string_view content_type, std::string_view body);

// An upload that decoded as an image.
struct UploadImage {
  std::string filename;  // as the client gave it (for messages)
  std::string stem;      // upload_stem(filename)
  cv::Mat image;         // decoded, 8-bit BGR (utils::decode_image)
};

// Decodes every part, in order. Throws ValueError "<file name> is not an image (...)" naming
// the first part that does not decode, and "the upload holds no file" when `parts` is empty.
std::vector<UploadImage> decode_uploads(const std::vector<UploadPart>& parts);

// The stem stored names are made from: the last component of `filename` (split at "/" and
// "\"), without its last extension, every character outside [A-Za-z0-9_-] and "." replaced by
// "_", leading dots dropped, at most 64 characters; "image" when nothing remains.
std::string upload_stem(std::string_view filename);

// Pixels being decoded by all uploads (and teaches) of the process at once: an image takes its
// share (width x height from its header) from before it is decoded until it is stored, so
// however many uploads arrive, their pictures never hold more memory than this.
inline constexpr std::uint64_t UPLOAD_PIXEL_BUDGET = utils::DECODE_PIXEL_BUDGET;
// How long an upload waits for its share of the budget before it is refused.
inline constexpr double UPLOAD_BUDGET_WAIT_S = utils::DECODE_BUDGET_WAIT_S;

// An upload that could not get its share of the pixel budget in time: other uploads are
// decoding. The server answers it with 503 and Retry-After.
using UploadBusy = utils::DecodeBusy;

// The process-wide budget of pixels being decoded (utils::decode_pixel_budget()).
using utils::PixelBudget;
PixelBudget& upload_pixel_budget();

// Decodes, checks and stores the uploaded files into `dir` one at a time, each picture freed
// before the next is decoded, each holding its share of upload_pixel_budget() meanwhile; the
// names as store_images gives them. First every part's header is read, so a file that is no
// image (or a picture beyond utils::kMaxImagePixels) is refused before anything is stored.
// All or nothing: the pictures are written into a hidden staging folder in `dir` (".upload.tmp-*",
// removed again when the call returns) and moved to their names only once all are written, so
// neither a failure nor a process killed half-way leaves a part of the batch among the images.
// Throws ValueError as decode_uploads does; UploadBusy when a share of the budget did not come
// free within `wait_s`; RuntimeError when a file cannot be written or moved.
std::vector<std::string> store_uploads(const std::filesystem::path& dir, const std::vector<UploadPart>& parts,
                                       double wait_s = UPLOAD_BUDGET_WAIT_S);

// Writes each image as PNG into `dir` (created when missing) under "<stem>_<n>.png", n the
// smallest number from 1 up whose name is not taken yet, and returns the names in order. All
// or nothing: when one write fails, the files this call wrote are removed again and the
// failure (RuntimeError naming the file) reaches the caller. Writers of one process are
// serialised, so two uploads never take the same name.
std::vector<std::string> store_images(const std::filesystem::path& dir, const std::vector<UploadImage>& images);

}  // namespace ostra::api
