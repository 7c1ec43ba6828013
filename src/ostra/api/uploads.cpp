/*
 * Takes a browser's form upload from raw request bytes to PNG files in a folder. parse_multipart
 * cuts the body into file parts without copying their bytes, so the body has to stay alive until
 * the parts have been decoded. From there two paths lead to disk: store_uploads decodes, encodes
 * and stages one picture at a time under the shared pixel budget, while decode_uploads followed by
 * store_images holds the whole batch in memory. Both build names from upload_stem and free_name
 * under one process-wide mutex, and both take back the files they have already placed when a later
 * one fails.
 */
#include "ostra/api/uploads.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "ostra/core/errors.h"
#include "ostra/core/files.h"
#include "ostra/core/printable.h"
#include "ostra/utils/imaging.h"

namespace ostra::api {

namespace {

namespace fs = std::filesystem;

// Exactly this many parts pass: the check sits after the test for the close delimiter, so only the
// start of part 10,001 is refused. Parts without a file name count too.
constexpr std::size_t MAX_PARTS = 10000;
constexpr std::size_t MAX_PART_HEADER = 16 * 1024;

// The sizes are compared first because this form of std::equal reads as many characters from `b`
// as `a` has. The casts are needed since std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void malformed(const std::string& why) { throw ValueError("the upload is malformed: " + why); }

// The value of parameter `name` in a header value "type; a=1; b=\"two\"", or none. A quoted
// value ends at the next quote: browsers write a quote inside a file name as %22 and leave
// backslashes as they are, so a backslash is no escape here.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // For `form-data; name="f"; filename="a;b.png"` the scan starts after the first ';', reads name
  // and drops it, then reads filename up to its closing quote, so the ';' inside the quotes does
  // not cut the value short. Parameters before the wanted one are parsed in full for that reason,
  // and the first match wins.
  constexpr auto npos = std::string_view::npos;
  std::size_t i = value.find(';');
  if (i == npos) return std::nullopt;
  ++i;
  while (i < value.size()) {
    const std::size_t eq = value.find_first_of("=;", i);
    if (eq == npos) break;  // a trailing token without a value
    // A ';' before any '=' means a token without a value, which is skipped.
    if (value[eq] == ';') {
      i = eq + 1;
      continue;
    }
    const std::string_view key = trim(value.substr(i, eq - i));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    const bool quoted = i < value.size() && value[i] == '"';
    if (quoted) {
      const std::size_t close = value.find('"', i + 1);
      if (close == npos) malformed("an unterminated quoted parameter in a part header");
      v = std::string(value.substr(i + 1, close - i - 1));
      i = close + 1;
    }
    // After a quoted value this skips whatever stands between the closing quote and the next ';'.
    const std::size_t semi = value.find(';', i);
    const std::size_t end = semi == npos ? value.size() : semi;
    if (!quoted) v = std::string(trim(value.substr(i, end - i)));
    i = semi == npos ? value.size() : semi + 1;
    if (iequals(key, name)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::vector<UploadPart> parse_multipart(std::string_view content_type, std::string_view body) {
  const std::string_view type = trim(content_type.substr(0, content_type.find(';')));
  if (!iequals(type, "multipart/form-data"))
    throw ValueError("the upload is not multipart/form-data (Content-Type '" + printable(content_type) +
                     "') - send the images as a form with one or more files");
  const std::optional<std::string> boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200)
    throw ValueError("the upload's Content-Type has no boundary");
  const std::string delimiter = "--" + *boundary;
  const std::string next_delimiter = "\r\n" + delimiter;

  // A preamble before the first delimiter is allowed and ignored.
  std::size_t pos = 0;
  if (body.substr(0, delimiter.size()) != delimiter) {
    pos = body.find(next_delimiter);
    if (pos == std::string_view::npos) malformed("no boundary line");
    // Steps over the CRLF, so that `pos` stands on the "--" of a delimiter whether or not there
    // was a preamble. Each round of the loop below relies on that.
    pos += 2;
  }
  std::vector<UploadPart> parts;
  for (std::size_t count = 0;; ++count) {
    // With boundary X and the body "--X\r\n\r\nhi\r\n--X--", `pos` goes from 0 to 3, past the line
    // end to 5 and past the empty header block to 7. The next delimiter is found at 9, so the
    // content is bytes 7 and 8. `pos` becomes 11, then 14, where "--" ends the parse.
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return parts;  // the close delimiter; an epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") malformed("a boundary line does not end with CRLF");
    pos += 2;
    if (count >= MAX_PARTS) malformed("more than " + std::to_string(MAX_PARTS) + " parts");

    std::string_view headers;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;  // a part without headers
    } else {
      // The window has room for the four terminator bytes, so a header block of exactly
      // MAX_PART_HEADER bytes is still accepted, and a missing terminator does not cause a search
      // through the rest of the body.
      const std::size_t end = body.substr(pos, MAX_PART_HEADER + 4).find("\r\n\r\n");
      if (end == std::string_view::npos) malformed("a part's headers do not end (or exceed 16 KiB)");
      headers = body.substr(pos, end);
      pos += end + 4;
    }
    // The CRLF before a delimiter belongs to the delimiter, so it is not part of the file's bytes.
    const std::size_t content_end = body.find(next_delimiter, pos);
    if (content_end == std::string_view::npos) malformed("a part is not closed by a boundary line");
    const std::string_view content = body.substr(pos, content_end - pos);
    pos = content_end + 2;

    std::optional<std::string> filename;
    while (!headers.empty()) {
      // The last header line has no CRLF of its own, because the block was cut before its
      // terminator. The minimum turns "not found" into the end of the block here and keeps
      // remove_prefix within range below.
      const std::size_t eol = std::min(headers.find("\r\n"), headers.size());
      const std::string_view line = headers.substr(0, eol);
      headers.remove_prefix(std::min(eol + 2, headers.size()));
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) malformed("a part header without ':'");
      if (iequals(trim(line.substr(0, colon)), "Content-Disposition"))
        filename = header_param(line.substr(colon + 1), "filename");
    }
    // A file input left empty sends a part with an empty name and no bytes: no file.
    if (filename && !(filename->empty() && content.empty())) parts.push_back(UploadPart{*filename, content});
  }
}

std::vector<UploadImage> decode_uploads(const std::vector<UploadPart>& parts) {
  if (parts.empty()) throw ValueError("the upload holds no file - choose one or more images");
  std::vector<UploadImage> images;
  images.reserve(parts.size());
  for (const UploadPart& part : parts) {
    UploadImage out{part.filename, upload_stem(part.filename), {}};
    try {
      out.image = utils::decode_image(part.data);
    } catch (const std::exception& e) {
      throw ValueError("'" + printable(part.filename) + "' is not an image (" + describe(e) +
                       ") - nothing was stored; upload PNG, JPEG, BMP, TIFF or WebP files");
    }
    images.push_back(std::move(out));
  }
  return images;
}

PixelBudget& upload_pixel_budget() { return utils::decode_pixel_budget(); }

namespace {

// One lock serves all folders, so writers into different folders wait for each other as well. It
// does not reach other processes.
std::mutex& writers_mutex() {
  static std::mutex m;  // two uploads into one folder must not pick the same name
  return m;
}

// The smallest free "<stem>_<n>.png" in `dir` that `taken` does not hold either.
std::string free_name(const fs::path& dir, const std::string& stem, const std::set<std::string>& taken) {
  std::error_code ec;
  // Counting restarts at 1 for each picture, so gaps are filled: beside a_1.png and a_3.png the
  // next name is a_2.png. symlink_status looks at a link itself, so a dangling link also counts as
  // taken. The caller must hold writers_mutex until the file exists, or another writer could be
  // given the same name.
  for (unsigned n = 1;; ++n) {
    std::string name = stem + "_" + std::to_string(n) + ".png";
    if (!taken.count(name) && !fs::exists(fs::symlink_status(dir / name, ec))) return name;
  }
}

[[noreturn]] void not_an_image(const UploadPart& part, const std::string& why) {
  throw ValueError("'" + printable(part.filename) + "' is not an image (" + why +
                   ") - nothing was stored; upload PNG, JPEG, BMP, TIFF or WebP files");
}

}  // namespace

// Runs in three passes: read all headers, then decode and stage picture by picture, then rename.
// The writers' lock is taken only for the last pass, so slow decoding does not hold up other
// uploads.
std::vector<std::string> store_uploads(const fs::path& dir, const std::vector<UploadPart>& parts, double wait_s) {
  if (parts.empty()) throw ValueError("the upload holds no file - choose one or more images");
  // Every header first: a file that cannot be an image is refused before anything is stored.
  std::vector<std::uint64_t> pixels;
  pixels.reserve(parts.size());
  for (const UploadPart& part : parts) {
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(part.data.data()),
                                                     part.data.size());
    const auto size = utils::image_header_size(bytes);
    if (!size) not_an_image(part, "image decode failed: unsupported format or corrupt data");
    // Dividing avoids a product that could overflow. With a limit of 100 and a width of 30 the
    // quotient is 3, so height 3 (90 pixels) passes and height 4 (120) is refused.
    if (size->width != 0 && size->height > utils::kMaxImagePixels / size->width)
      not_an_image(part, "image decode failed: the header claims " + std::to_string(size->width) + " x " +
                             std::to_string(size->height) + " pixels, more than the " +
                             std::to_string(utils::kMaxImagePixels) + " an image may have");
    // At least one pixel is charged, even when the header gives a zero dimension.
    pixels.push_back(std::max<std::uint64_t>(1, size->width * size->height));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw RuntimeError("cannot create " + dir.string() + ": " + ec.message());
  // The batch is written into a hidden folder beside the images and moved in only once every
  // picture is stored, so an upload that fails or is killed half-way leaves none of its
  // pictures among the teaching images (a killed one's folder goes at the next start).
  const fs::path staging = temp_path_beside(dir / "upload");
  // create_directory returns false without an error when the folder already exists. That is
  // refused too, and the cleanup guard is set up only afterwards, so it removes only a folder this
  // call created.
  if (!fs::create_directory(staging, ec) || ec)
    throw RuntimeError("cannot create " + staging.string() + ": " + (ec ? ec.message() : "it exists"));
  struct Staging {
    const fs::path& path;
    ~Staging() {
      std::error_code rm;
      fs::remove_all(path, rm);
    }
  } cleanup{staging};

  PixelBudget& budget = upload_pixel_budget();
  std::vector<fs::path> staged;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The wait applies to each picture anew, not to the upload as a whole. No share is held while
    // waiting, so two uploads cannot block each other by each keeping one.
    if (!budget.acquire(pixels[i], wait_s))
      throw UploadBusy("the server is decoding other uploads - none of the " + std::to_string(parts.size()) +
                       " images was stored; send them again in a moment");
    // Built only after acquire succeeded, so a refused request gives nothing back. The destructor
    // returns the share at the end of the round or when an exception leaves it.
    struct Share {
      PixelBudget& budget;
      std::uint64_t pixels;
      ~Share() { budget.release(pixels); }
    } share{budget, pixels[i]};
    std::vector<unsigned char> png;
    {
      cv::Mat image;
      try {
        image = utils::decode_image(parts[i].data);
      } catch (const std::exception& e) {
        not_an_image(parts[i], describe(e));
      }
      if (!cv::imencode(".png", image, png))
        throw RuntimeError("'" + printable(parts[i].filename) + "' could not be encoded as PNG");
    }  // the picture is freed here, before the file is written
    // Staged files are named by index, so equal client names cannot collide and staged[i] stays
    // paired with parts[i].
    staged.push_back(staging / (std::to_string(i) + ".png"));
    write_file_atomically(staged.back(), std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  }

  std::lock_guard lock(writers_mutex());
  std::vector<std::string> names;
  std::set<std::string> taken;
  try {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string name = free_name(dir, upload_stem(parts[i].filename), taken);
      taken.insert(name);
      fs::rename(staged[i], dir / name);
      names.push_back(name);
    }
  } catch (const std::exception& e) {
    // A name is added only after its rename succeeded, so this removes just the files moved by
    // this call. Those still staged go with the staging folder.
    for (const auto& name : names) fs::remove(dir / name, ec);
    throw RuntimeError("cannot store the images in " + dir.string() + ": " + describe(e) + " - none was stored");
  }
  return names;
}

std::string upload_stem(std::string_view filename) {
  // "C:\x\My part.v2.jpg" becomes "My part.v2.jpg", then "My part.v2", then "My_part.v2". For
  // ".png" the only dot is at position 0, so no extension is cut and the result is "png". For ".."
  // nothing is left, which gives "image".
  const std::size_t slash = filename.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  std::string stem;
  // The cut and the replacement work on bytes: a UTF-8 letter of two bytes becomes two
  // underscores.
  for (const char ch : name.substr(0, 64)) {
    const auto c = static_cast<unsigned char>(ch);
    stem += std::isalnum(c) && c < 0x80 ? ch : (ch == '-' || ch == '_' || ch == '.') ? ch : '_';
  }
  return stem.empty() ? "image" : stem;
}

std::vector<std::string> store_images(const fs::path& dir, const std::vector<UploadImage>& images) {
  // Encoded before any file is touched, so a failing encoder stores nothing.
  std::vector<std::vector<unsigned char>> pngs(images.size());
  for (std::size_t i = 0; i < images.size(); ++i)
    if (!cv::imencode(".png", images[i].image, pngs[i]))
      throw RuntimeError("'" + printable(images[i].filename) + "' could not be encoded as PNG");

  // Held while writing as well, because free_name sees earlier files only once they are in the
  // folder.
  std::lock_guard lock(writers_mutex());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw RuntimeError("cannot create " + dir.string() + ": " + ec.message());
  std::vector<std::string> names;
  std::set<std::string> taken;
  try {
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::string name = free_name(dir, images[i].stem, taken);
      taken.insert(name);
      write_file_atomically(dir / name,
                            std::string_view(reinterpret_cast<const char*>(pngs[i].data()), pngs[i].size()));
      names.push_back(name);
    }
  } catch (...) {
    for (const auto& name : names) fs::remove(dir / name, ec);
    throw;
  }
  return names;
}

}  // namespace ostra::api
