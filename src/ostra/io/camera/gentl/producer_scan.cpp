/*
 * Searches the file system for producer files and reports them as a list or a JSON summary.
 * discover gathers candidates either from the explicit path alone or from the environment variable
 * followed by the vendor table, then keeps the first of each de-duplication key, so the order of
 * gathering decides which label survives. Vendor patterns go through expand, which splits them
 * into components and lets select walk the folders recursively. Errors are absorbed in stages: a
 * folder that cannot be listed costs its own entries or its pattern's matches, and discover turns
 * anything left into an empty list.
 */
#include "ostra/io/camera/gentl/producer_scan.h"

#include <fnmatch.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>

#include "ostra/core/logging.h"

namespace ostra::io::gentl {

namespace fs = std::filesystem;

namespace {

constexpr const char* ENV64 = "GENICAM_GENTL64_PATH";
constexpr const char* ENV32 = "GENICAM_GENTL32_PATH";
constexpr const char* HINT =
    "If there are no producers, install the camera vendor SDK (runtime). If it is still not "
    "found, add the folder holding the .cti to GENICAM_GENTL64_PATH, or set "
    "camera.params.cti_path in the config.";

// Pointer size stands for the word size of the process: 8 bytes selects the 64-bit variable.
const char* env_var_name() { return sizeof(void*) >= 8 ? ENV64 : ENV32; }

// Keeps "unset" apart from "set but empty": from_env treats both as nothing, but producer_summary
// shows null for the first and "" for the second.
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Empty components vanish, so "/opt//x/" gives "opt" and "x". The leading slash is lost too;
// callers that need to know whether the path is absolute must look at its first character.
std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The root already ends with a slash, so "/" and "opt" give "/opt", not "//opt".
std::string join_child(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Also true for "**", which is why select tests for that component first.
bool is_wildcard(const std::string& comp) {
  return comp.find_first_of("*?[") != std::string::npos;
}

// Follows links, and a missing or unreadable path counts as no folder instead of throwing.
bool is_dir_follow(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(fs::path(p), ec);
}

// Entry names of `dir`, in the order the file system gives them. An unreadable folder gives
// none (skipped like the standard glob does); any other failure throws filesystem_error.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) {
    // Other errors, such as a folder that has vanished, do throw: cti_entries then returns
    // nothing, and expand drops the whole pattern.
    if (ec == std::errc::permission_denied) return names;
    throw fs::filesystem_error("cannot list folder", fs::path(dir), ec);
  }
  // On an error increment() turns the iterator into the end iterator, so the loop stops and ec
  // must be checked afterwards. Names collected before a permission error are kept.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec && ec != std::errc::permission_denied)
    throw fs::filesystem_error("cannot list folder", fs::path(dir), ec);
  return names;
}

// Depth-first: `dir` itself, then each real subfolder (never a link to one, so a link loop
// cannot make the walk endless).
void walk_dirs(const std::string& dir, std::vector<std::string>& out) {
  out.push_back(dir);
  for (const std::string& name : list_names(dir)) {
    const std::string child = join_child(dir, name);
    std::error_code ec;
    // symlink_status describes the link itself, so a link to a folder is not a directory here. An
    // entry that cannot be examined is skipped without ending the walk.
    const auto st = fs::symlink_status(fs::path(child), ec);
    if (ec) continue;
    if (fs::is_directory(st)) walk_dirs(child, out);
  }
}

void select(const std::string& dir, const std::vector<std::string>& comps, std::size_t idx,
            std::vector<std::string>& out) {
  // Reached only when the pattern ends with "**"; the folders added here are later dropped by
  // expand's regular-file test.
  if (idx == comps.size()) {
    out.push_back(dir);
    return;
  }
  const std::string& comp = comps[idx];
  const bool last = idx + 1 == comps.size();
  if (comp == "**") {
    std::vector<std::string> dirs;
    // walk_dirs includes `dir` itself, which is how "**" also matches no folder at all.
    walk_dirs(dir, dirs);
    for (const auto& d : dirs) select(d, comps, idx + 1, out);
  } else if (is_wildcard(comp)) {
    for (const std::string& name : list_names(dir)) {
      // Matching is case-sensitive, and with no flags set "*" also matches names that start with a
      // dot. Names hold no slash, so a wildcard cannot cross into another component.
      if (::fnmatch(comp.c_str(), name.c_str(), 0) != 0) continue;
      const std::string child = join_child(dir, name);
      if (last) out.push_back(child);
      else if (is_dir_follow(child)) select(child, comps, idx + 1, out);
    }
  } else {
    const std::string child = join_child(dir, comp);
    if (last) out.push_back(child);
    else if (is_dir_follow(child)) select(child, comps, idx + 1, out);
  }
}

// The folder's own entries named "*.cti", in path order, as normal-form texts.
std::vector<std::string> cti_entries(const std::string& folder) {
  // Tests names only, so a folder or a dangling link called "x.cti" is listed too. A failed
  // listing gives an empty result, which lets from_env go on with its next entry.
  std::vector<std::string> out;
  const std::string pattern = std::string("*") + detail::CTI_SUFFIX;
  std::vector<std::string> names;
  try {
    names = list_names(folder);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& name : names)
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
      out.push_back(detail::normalise_path(join_child(folder, name)));
  std::sort(out.begin(), out.end(), detail::path_less);
  return out;
}

// Lower-cases with the full Unicode case tables of the C.UTF-8 locale; bytes that are not
// valid UTF-8 are kept as they are.
std::string lower_utf8(const std::string& s) {
  // Created once and kept for the life of the process. Naming the locale makes the result
  // independent of the one the process has set.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length test keeps the continuation-byte loop inside the string. Without the locale,
    // bytes from 0x80 up are copied unchanged and only ASCII letters are folded.
    if (len == 0 || i + len > s.size() || loc == static_cast<locale_t>(0)) {
      out.push_back(s[i++]);
      continue;
    }
    // The lead byte gives the top bits and each continuation byte adds six. C3 84 gives 3 << 6 | 4
    // = 0xC4, whose lower case 0xE4 is written back as C3 A4.
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      // Only one byte is copied, so the bytes after it are examined afresh and a valid character
      // there is still folded.
      out.push_back(s[i++]);
      continue;
    }
    const auto low = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    // The output length follows the lower-case character, not the source: the Kelvin sign U+212A
    // takes three bytes but becomes the single byte "k".
    if (low < 0x80) {
      out.push_back(static_cast<char>(low));
    } else if (low < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (low >> 6)));
      out.push_back(static_cast<char>(0x80 | (low & 0x3F)));
    } else if (low < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (low >> 12)));
      out.push_back(static_cast<char>(0x80 | ((low >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (low & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (low >> 18)));
      out.push_back(static_cast<char>(0x80 | ((low >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((low >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (low & 0x3F)));
    }
    // Advances by the source length, which may differ from the number of bytes written.
    i += len;
  }
  return out;
}

std::string trim_ws(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Removes every double quote at either end, paired or not; quotes inside the text stay.
std::string strip_quotes(const std::string& s) {
  const auto b = s.find_first_not_of('"');
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

}  // namespace

Json to_json(const Producer& p) {
  Json j = Json::object();
  j["vendor"] = p.vendor;
  j["path"] = p.path;
  return j;
}

namespace detail {

// Windows and Linux patterns share a row. On a system with "/" as root the "C:/" ones cost
// nothing, since expand returns before touching the file system.
const VendorTable& VENDOR_GLOBS() {
  static const VendorTable table = {
      {"Basler pylon",
       {"C:/Program Files/Basler/pylon*/Runtime/x64/*.cti", "/opt/pylon/lib/gentlproducer/gtl/*.cti",
        "/opt/pylon*/lib/gentlproducer/gtl/*.cti"}},
      {"Hikrobot MVS",
       {"C:/Program Files (x86)/MVS/Runtime/Win64_x64/*.cti",
        "C:/Program Files/MVS/Runtime/Win64_x64/*.cti", "/opt/MVS/lib/64/*.cti"}},
      {"Teledyne FLIR Spinnaker",
       {"C:/Program Files/Teledyne/Spinnaker/cti64/*/*.cti",
        "C:/Program Files/Point Grey Research/Spinnaker/cti64/*/*.cti",
        "/opt/spinnaker/lib/spinnaker-gentl/*.cti"}},
      {"Balluff / MATRIX VISION ImpactAcquire",
       {"C:/Program Files/Balluff/ImpactAcquire/bin/x64/mvGenTLProducer.cti",
        "C:/Program Files/MATRIX VISION/mvIMPACT Acquire/bin/x64/mvGenTLProducer.cti",
        "/opt/ImpactAcquire/lib/x86_64/*.cti", "/opt/mvIMPACT_Acquire/lib/x86_64/*.cti"}},
      {"Baumer GAPI",
       {"C:/Program Files/Baumer/Baumer GAPI SDK/Components/Bin/x64/*.cti",
        "C:/Program Files/Baumer/*/Components/Bin/x64/*.cti", "/opt/baumer*/lib/*.cti"}},
      {"Allied Vision Vimba",
       {"C:/Program Files/Allied Vision/Vimba_*/Vimba*TL/Bin/Win64/*.cti",
        "C:/Program Files/Allied Vision/Vimba X/cti/*.cti",
        "/opt/Vimba_*/Vimba*TL/CTI/x86_64bit/*.cti", "/opt/VimbaX*/cti/*.cti"}},
      {"Daheng Galaxy",
       {"C:/Program Files/Daheng Imaging/GalaxySDK/GenTL/Win64/*.cti",
        "/opt/Galaxy_camera/lib/GenTL/*.cti"}},
      {"IDS peak", {"C:/Program Files/IDS/ids_peak/**/*.cti", "/opt/ids-peak*/**/*.cti"}},
      {"OMRON Sentech", {"C:/Program Files/Common Files/OMRON_SENTECH/GenTL/*/*.cti"}},
      {"Euresys eGrabber",
       {"C:/Program Files/Euresys/eGrabber/cti/x86_64/*.cti", "/opt/euresys/egrabber/lib/x86_64/*.cti"}},
      {"JAI SDK", {"C:/Program Files/JAI/SDK/bin/*.cti", "/opt/jai/**/*.cti"}},
      {"Lucid Vision Arena",
       {"C:/Program Files/Lucid Vision Labs/Arena SDK/**/*.cti", "/opt/ArenaSDK*/**/*.cti"}},
  };
  return table;
}

// Works on text alone: "/a/./b//" becomes "/a/b", and a relative path stays relative.
std::string normalise_path(const std::string& path) {
  if (path.empty()) return path;
  const bool absolute = path.front() == '/';
  std::string out = absolute ? "/" : "";
  for (const auto& comp : split_components(path)) {
    if (comp == ".") continue;
    // No separator is added after the root slash or at the start of a relative path.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += comp;
  }
  // Only "." components were present, as in "./."; an empty result would no longer name the
  // current folder.
  if (out.empty()) return std::string(1, '.');
  return out;
}

// Non-ASCII letters are folded as well as ASCII ones. The key is for comparison only, and links
// are not resolved, so a link and its target keep different keys.
std::string dedup_key(const std::string& path) { return lower_utf8(normalise_path(path)); }

// Comparing whole components differs from comparing text: "/a/x" sorts before "/a-b/x" here,
// although "-" is a smaller byte than "/".
bool path_less(const std::string& a, const std::string& b) {
  auto ca = split_components(a), cb = split_components(b);
  // The root sorts as its own first component, as an absolute path's anchor does.
  if (!a.empty() && a.front() == '/') ca.insert(ca.begin(), "/");
  if (!b.empty() && b.front() == '/') cb.insert(cb.begin(), "/");
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::vector<std::string> expand(const std::string& pattern) {
  try {
    // Only a rooted pattern has an anchor here; "C:/..." reads as a relative path.
    if (pattern.empty() || pattern.front() != '/') return {};
    std::string rel = pattern;
    // Backslashes become separators, so they cannot escape a wildcard. The root test above has
    // already run, so a pattern that starts with a backslash is rejected.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::vector<std::string> comps;
    for (auto& c : split_components(rel))
      if (c != ".") comps.push_back(c);
    if (comps.empty()) return {};
    std::vector<std::string> matches;
    select("/", comps, 0, matches);
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& m : matches) {
      std::error_code ec;
      // Follows links, so a link to a regular file passes. A path that is missing or cannot be
      // examined is left out without failing the search.
      if (!fs::is_regular_file(fs::path(m), ec)) continue;
      if (seen.insert(m).second) out.push_back(normalise_path(m));
    }
    return out;
  } catch (...) {
    // A failed search yields nothing at all, never a partial list.
    return {};
  }
}

std::vector<Candidate> from_env() {
  std::vector<Candidate> out;
  const char* name = env_var_name();
  const auto value = getenv_opt(name);
  if (!value || value->empty()) return out;
  const std::string label = std::string("env:") + name;
  std::size_t i = 0;
  // For "/a:/b" the entries start at 0 and 3, then i becomes 6 and the loop ends. With a trailing
  // colon i equals the size once, giving an empty entry that is skipped.
  while (i <= value->size()) {
    std::size_t j = value->find(':', i);
    if (j == std::string::npos) j = value->size();
    // Whitespace goes first so that quotes behind it can be reached; spaces inside the quotes
    // remain part of the folder name.
    const std::string entry = strip_quotes(trim_ws(value->substr(i, j - i)));
    i = j + 1;
    if (entry.empty() || !is_dir_follow(entry)) continue;
    for (auto& p : cti_entries(entry)) out.push_back({label, std::move(p)});
  }
  return out;
}

std::vector<Candidate> from_vendor_paths(const VendorTable& table) {
  std::vector<Candidate> out;
  for (const auto& row : table) {
    for (const auto& pattern : row.patterns) {
      auto paths = expand(pattern);
      // Sorting covers one pattern at a time, because expand returns file-system order; files of
      // an earlier pattern still precede those of a later one.
      std::stable_sort(paths.begin(), paths.end(), path_less);
      for (auto& p : paths) out.push_back({row.vendor, std::move(p)});
    }
  }
  return out;
}

// A file named outright need not end in ".cti"; the suffix matters only when a folder is given.
std::vector<Candidate> from_explicit(const std::string& cti_path) {
  std::error_code ec;
  if (fs::is_regular_file(fs::path(cti_path), ec)) return {{"config", normalise_path(cti_path)}};
  std::vector<Candidate> out;
  if (is_dir_follow(cti_path))
    for (auto& p : cti_entries(cti_path)) out.push_back({"config", std::move(p)});
  return out;
}

std::vector<Producer> discover(const std::optional<std::string>& cti_path, const VendorTable& table) {
  try {
    std::vector<Candidate> candidates;
    // An explicit path that yields nothing does not fall back to the environment or the vendor
    // table.
    if (cti_path && !cti_path->empty()) {
      candidates = from_explicit(*cti_path);
      if (candidates.empty())
        get_logger("ostra.camera.gentl")->warn("no producer found at the given cti_path: {}", *cti_path);
    } else {
      candidates = from_env();
      // Appended after the environment's candidates, so a file found by both keeps its "env:"
      // label.
      auto vendor = from_vendor_paths(table);
      candidates.insert(candidates.end(), std::make_move_iterator(vendor.begin()),
                        std::make_move_iterator(vendor.end()));
    }
    std::vector<Producer> out;
    std::set<std::string> seen;
    for (auto& c : candidates)
      if (seen.insert(dedup_key(c.path)).second) out.push_back(std::move(c));
    return out;
  } catch (...) {
    // Also covers failures while logging or allocating, so callers cannot tell an error from an
    // empty search.
    return {};
  }
}

}  // namespace detail

std::vector<Producer> discover_producers(const std::optional<std::string>& cti_path) {
  return detail::discover(cti_path, detail::VENDOR_GLOBS());
}

Json producer_summary(const std::optional<std::string>& cti_path) {
  Json out = Json::object();
  try {
    Json producers = Json::array();
    for (const auto& p : discover_producers(cti_path)) producers.push_back(to_json(p));
    // Must be read before the array is moved into `out`.
    const auto count = producers.size();
    out["producers"] = std::move(producers);
    out["count"] = count;
    Json env = Json::object();
    // Both variables are reported whatever the word size, though discovery reads only one; this
    // shows when a path was set in the other.
    for (const char* name : {ENV64, ENV32}) {
      const auto v = getenv_opt(name);
      env[name] = v ? Json(*v) : Json(nullptr);
    }
    out["genicam_env"] = std::move(env);
    std::vector<std::string> vendors;
    for (const auto& row : detail::VENDOR_GLOBS()) vendors.push_back(row.vendor);
    // Sorts a copy of the names; the table's own order is the search order and stays as it is.
    std::sort(vendors.begin(), vendors.end());
    out["known_vendors"] = vendors;
    out["hint"] = HINT;
  } catch (...) {
    // Only an allocation failure can land here; a partial record is better than an error.
  }
  return out;
}

}  // namespace ostra::io::gentl
