#include "ostra/config/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "ostra/core/errors.h"
#include "ostra/core/files.h"
#include "ostra/user_paths.h"

namespace ostra {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

fs::path absolute_clean(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

// `path` as a shell word: quoted when it holds anything but plain path characters.
std::string shell_word(const std::string& path) {
  if (path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
      std::string::npos)
    return path;
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Why this process may not replace `target` when another user keeps its folder or, in a sticky
// folder, the file itself, with the command that hands it over; empty when ownership is not
// the reason (a full disk, a read-only file system).
std::string ownership_fix(const fs::path& target) {
  const fs::path dir = target.parent_path();
  struct stat folder {};
  if (::stat(dir.c_str(), &folder) != 0) return "";
  const uid_t uid = ::geteuid();
  if (uid == 0) return "";  // no ownership keeps root out
  const bool may_write = ::access(dir.c_str(), W_OK | X_OK) == 0;
  if (!may_write && errno != EACCES) return "";  // a read-only file system: no chown helps
  const passwd* pw = ::getpwuid(uid);
  const group* gr = ::getgrgid(::getegid());
  const std::string user = pw != nullptr ? pw->pw_name : std::to_string(uid);
  const std::string owner = user + ":" + (gr != nullptr ? std::string(gr->gr_name) : std::to_string(::getegid()));
  if (!may_write)
    return " - the server runs as " + user + ", who may not write in " + dir.string() +
           "; the folder must be the server's\n        fix: chown " + owner + " " + shell_word(dir.string());
  struct stat file {};
  if ((folder.st_mode & S_ISVTX) != 0 && folder.st_uid != uid && ::stat(target.c_str(), &file) == 0 &&
      file.st_uid != uid)
    return " - in the sticky folder " + dir.string() + " only the file's owner may replace it, and the server runs as " +
           user + "\n        fix: chown " + owner + " " + shell_word(target.string());
  return "";
}

// Replaces the site file; a refusal the server cannot mend itself says who must own what.
void write_site_file(const fs::path& target, const std::string& text) {
  try {
    write_file_atomically(target, text);
  } catch (const RuntimeError& e) {
    const std::string fix = ownership_fix(target);
    if (fix.empty()) throw;
    throw RuntimeError(e.what() + fix);
  }
}

// Plain YAML scalars carry no type: read them the way a YAML 1.1 loader does for the
// forms a site file uses (null, booleans, integers, reals), everything else as text.
Json scalar_to_json(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() != "?") return s;  // quoted or tagged: always text
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE" || s == "yes" || s == "Yes" || s == "on" ||
      s == "On")
    return true;
  if (s == "false" || s == "False" || s == "FALSE" || s == "no" || s == "No" || s == "off" ||
      s == "Off")
    return false;
  {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0' && s.find_first_of("0123456789") != std::string::npos &&
        (s[0] == '-' || s[0] == '+' || (s[0] >= '0' && s[0] <= '9')))
      return v;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  if (s == ".inf" || s == ".Inf" || s == "+.inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf") return -HUGE_VAL;
  if (s.find_first_of("0123456789") != std::string::npos &&
      s.find_first_not_of("0123456789+-.eE") == std::string::npos) {
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (errno == 0 && end && *end == '\0') return d;
  }
  return s;
}

// Far beyond any real site file (a few hundred values, a handful of levels), far below what
// hurts: an alias repeated inside aliases multiplies, eight levels of nine make 43 million.
constexpr std::size_t MAX_VALUES = 100000;
constexpr std::size_t MAX_DEPTH = 64;

// Converts a loaded YAML tree, where an alias is the very node its anchor names: refuses an
// alias inside its own anchored node (a cycle), more than MAX_VALUES values once aliases are
// expanded, nesting deeper than MAX_DEPTH and keys that are not plain values.
class TreeConverter {
 public:
  explicit TreeConverter(std::string source) : source_(std::move(source)) {}

  Json convert(const YAML::Node& node) {
    if (++values_ > MAX_VALUES)
      fail(node, "expands to more than " + std::to_string(MAX_VALUES) +
                     " values (aliases repeated inside aliases?)");
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar_to_json(node);
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        break;
    }
    for (const auto& outer : open_)
      if (outer.is(node)) fail(node, "an alias refers to a node that contains it (cyclic alias)");
    if (open_.size() >= MAX_DEPTH)
      fail(node, "nested more than " + std::to_string(MAX_DEPTH) + " levels deep");
    open_.push_back(node);
    Json out;
    if (node.IsSequence()) {
      out = Json::array();
      for (const auto& item : node) out.push_back(convert(item));
    } else {
      out = Json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar() && !kv.first.IsNull())
          fail(kv.first, "a key must be a plain value, not a list or a map");
        out[kv.first.as<std::string>()] = convert(kv.second);  // a null key reads "null"
      }
    }
    open_.pop_back();
    return out;
  }

 private:
  [[noreturn]] void fail(const YAML::Node& at, const std::string& what) const {
    const YAML::Mark m = at.Mark();
    throw ValueError(source_ + (m.is_null() ? "" : ", line " + std::to_string(m.line + 1)) + ": " + what);
  }

  std::string source_;
  std::size_t values_ = 0;
  std::vector<YAML::Node> open_;  // the lists and maps being converted, outermost first
};

std::string real_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  // Keep the value a real when read back: "2" would come back as an integer.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

void emit(YAML::Emitter& out, const Json& v) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out << YAML::Key << it.key() << YAML::Value;
      emit(out, it.value());
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& item : v) emit(out, item);
    out << YAML::EndSeq;
  } else if (v.is_null()) {
    out << YAML::Null;
  } else if (v.is_boolean()) {
    out << (v.get<bool>() ? "true" : "false");
  } else if (v.is_number_integer()) {
    out << v.dump();
  } else if (v.is_number_float()) {
    out << real_text(v.get<double>());
  } else {
    const std::string s = v.get<std::string>();
    // Quote a text that would read back as another type (or not at all).
    YAML::Node probe;
    bool plain_ok = false;
    try {
      probe = YAML::Load(s);
      plain_ok = probe.IsScalar() && scalar_to_json(probe) == Json(s);
    } catch (const YAML::Exception&) {
    }
    if (plain_ok)
      out << s;
    else
      out << YAML::DoubleQuoted << s;
  }
}

fs::path site_dir() {
  if (auto p = env("OSTRA_CONFIG")) return absolute_clean(*p).parent_path();
  if (user_paths::env_path("CONFIG_DIR")) return user_paths::config_dir();
  if (auto tree = user_paths::source_tree_root()) return *tree / "config";
  return user_paths::config_dir();
}

}  // namespace

Json yaml_to_json(const std::string& text, const std::string& source) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    const std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ", column " +
                                                          std::to_string(e.mark.column + 1) + ": ";
    throw ValueError(source + " is not valid YAML: " + where + e.msg);
  }
  return TreeConverter(source).convert(root);
}

std::string json_to_yaml(const Json& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  emit(out, value);
  if (!out.good()) throw RuntimeError("cannot write YAML: " + out.GetLastError());
  std::string s = out.c_str();
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

fs::path config_path() {
  if (auto p = env("OSTRA_CONFIG")) return absolute_clean(*p);
  return site_dir() / "site.yaml";
}

SiteConfig load_config() {
  SiteConfig cfg;
  cfg.path = config_path();
  std::error_code ec;
  const bool exists = fs::is_regular_file(cfg.path, ec);
  // A file named on purpose that is not there is a mistake, not an empty configuration.
  if (!exists && env("OSTRA_CONFIG"))
    throw ValueError("OSTRA_CONFIG names a site file that does not exist: " + cfg.path.string());
  if (exists) {
    std::ifstream f(cfg.path, std::ios::binary);
    if (!f) throw RuntimeError("cannot read the site file " + cfg.path.string());
    std::stringstream ss;
    ss << f.rdbuf();
    Json raw = yaml_to_json(ss.str(), "site file " + cfg.path.string());
    if (raw.is_null()) raw = Json::object();
    if (!raw.is_object())
      throw ValueError("site file " + cfg.path.string() + " must hold a map at its top level");
    cfg.raw = std::move(raw);
  }
  if (cfg.raw.contains("io") && cfg.raw["io"].is_object()) cfg.io = cfg.raw["io"];

  if (auto a = env("OSTRA_ARTIFACTS_DIR")) {
    cfg.artifacts_dir = absolute_clean(*a);
  } else if (cfg.raw.contains("site") && cfg.raw["site"].is_object() &&
             cfg.raw["site"].contains("artifacts_dir") &&
             cfg.raw["site"]["artifacts_dir"].is_string() &&
             !cfg.raw["site"]["artifacts_dir"].get<std::string>().empty()) {
    fs::path p = cfg.raw["site"]["artifacts_dir"].get<std::string>();
    if (p.is_relative()) p = cfg.path.parent_path() / p;
    cfg.artifacts_dir = absolute_clean(p);
  } else if (auto tree = user_paths::source_tree_root()) {
    cfg.artifacts_dir = tree->parent_path() / "Ostra_artifacts";
  } else {
    cfg.artifacts_dir = user_paths::data_dir() / "artifacts";
  }
  return cfg;
}

fs::path save_raw(const Json& raw) {
  const fs::path target = config_path();
  const std::string text = json_to_yaml(raw.is_null() ? Json::object() : raw);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  write_site_file(target, text);
  return target;
}

namespace {

// A line that opens a top-level entry: text at column 0 that is no comment, list item or
// document marker. Returns its key (plain or quoted), or none.
std::optional<std::string> top_level_key(const std::string& line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '\r') return std::nullopt;
  if (line.rfind("---", 0) == 0 || line.rfind("...", 0) == 0) return std::nullopt;
  if (line[0] == '\'' || line[0] == '"') {
    const auto close = line.find(line[0], 1);
    if (close == std::string::npos) return std::nullopt;
    return line.substr(1, close - 1);
  }
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t' || line[i + 1] == '\r'))
      return line.substr(0, i);
  return std::nullopt;
}

bool blank_or_comment_at_0(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r");
  return first == std::string::npos || (first == 0 && line[0] == '#');
}

// The comment after "key:" on the key's own line ("io:   # machine I/O"), or "".
std::string key_line_comment(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) return "";
  const auto rest = line.find_first_not_of(" \t", colon + 1);
  if (rest == std::string::npos || line[rest] != '#') return "";
  std::string comment = line.substr(colon + 1);
  if (!comment.empty() && comment.back() == '\r') comment.pop_back();
  return comment;
}

}  // namespace

std::optional<std::string> replace_section(const std::string& text, const std::string& key, const Json& value) {
  std::vector<std::string> lines;  // each with its line break, the last maybe without
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  auto bare = [](std::string l) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return l;
  };
  // A document marker after the first entry means several documents (or content on the marker
  // line): the plain layout below does not hold. One "---" at the top is fine.
  bool seen_entry = false;
  for (const auto& l : lines) {
    const std::string b = bare(l);
    if (b.rfind("---", 0) == 0 || b.rfind("...", 0) == 0) {
      if (seen_entry || (b != "---" && b.rfind("--- #", 0) != 0)) return std::nullopt;
    } else if (!blank_or_comment_at_0(b)) {
      if (b[0] == '{' || b[0] == '[') return std::nullopt;  // a flow map or list at the top
      seen_entry = true;
    }
  }

  std::string section = json_to_yaml(Json{{key, value}});
  std::optional<std::size_t> begin;
  std::size_t end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto k = top_level_key(bare(lines[i]));
    if (!k) continue;
    if (begin) {
      end = i;
      break;
    }
    if (*k == key) begin = i;
  }
  std::string out;
  if (!begin) {
    out = text;
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + section;
  }
  // Blank lines and column-0 comments just before the next entry belong to what follows.
  while (end > *begin + 1 && blank_or_comment_at_0(bare(lines[end - 1]))) --end;
  const std::string comment = key_line_comment(bare(lines[*begin]));
  if (!comment.empty()) {
    const auto nl = section.find('\n');
    section.insert(nl, comment);
  }
  for (std::size_t i = 0; i < *begin; ++i) out += lines[i];
  out += section;
  for (std::size_t i = end; i < lines.size(); ++i) out += lines[i];
  return out;
}

fs::path save_section(const std::string& key, const Json& value) {
  const fs::path target = config_path();
  std::string text;
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) {
    std::ifstream f(target, std::ios::binary);
    if (!f) throw RuntimeError("cannot read the site file " + target.string());
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  Json expected = yaml_to_json(text, "site file " + target.string());
  if (expected.is_null()) expected = Json::object();
  if (!expected.is_object()) throw ValueError("site file " + target.string() + " must hold a map at its top level");
  expected[key] = value;
  // The edit stands only when the file reads back as exactly the intended map.
  std::optional<std::string> edited = replace_section(text, key, value);
  if (edited) {
    try {
      if (yaml_to_json(*edited, "edited site file") != expected) edited.reset();
    } catch (const ValueError&) {
      edited.reset();
    }
  }
  if (!edited) edited = json_to_yaml(expected);
  fs::create_directories(target.parent_path(), ec);
  write_site_file(target, *edited);
  return target;
}

fs::path weights_root() {
  if (auto w = env("OSTRA_WEIGHTS_DIR")) return absolute_clean(*w);
  if (auto tree = user_paths::source_tree_root()) return *tree / "weights";
  return user_paths::data_dir() / "weights";
}

Json vazud_train_assets() {
  Json section = Json::object();
  fs::path site_folder;
  bool need_file = false;
  for (const auto& [key, var] : VAZUD_ASSET_VARIABLES)
    if (!env(var)) need_file = true;
  if (need_file) {
    SiteConfig cfg = load_config();
    site_folder = cfg.path.parent_path();
    if (cfg.raw.contains("vazud") && cfg.raw["vazud"].is_object()) section = cfg.raw["vazud"];
  }
  // A relative path means the same wherever the children run: a variable's against the
  // server's working folder, the site file's against the file's folder (as artifacts_dir).
  auto anchored = [](const fs::path& base, const std::string& p) {
    const fs::path path = p;
    return path.is_relative() ? (base / path).lexically_normal().string() : p;
  };
  Json out = Json::object();
  for (const auto& [key, var] : VAZUD_ASSET_VARIABLES) {
    if (auto v = env(var))
      out[key] = anchored(fs::current_path(), *v);
    else if (section.contains(key) && section[key].is_string() &&
             !section[key].get<std::string>().empty())
      out[key] = anchored(site_folder, section[key].get<std::string>());
    else
      out[key] = nullptr;
  }
  return out;
}

fs::path python_interpreter() {
  if (auto p = env("OSTRA_PYTHON")) return *p;
  SiteConfig cfg = load_config();
  const Json& raw = cfg.raw;
  if (raw.contains("vazud") && raw["vazud"].is_object()) {
    const Json& section = raw["vazud"];
    if (section.contains("python") && section["python"].is_string() &&
        !section["python"].get<std::string>().empty())
      return section["python"].get<std::string>();
  }
  return "/usr/bin/python3";
}

}  // namespace ostra
