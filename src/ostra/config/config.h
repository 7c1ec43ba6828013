// The site configuration: one `site.yaml` per installation, read at start-up.
//   site:  {artifacts_dir: ...}
//   io:    {camera: {driver, params}, trigger: {source, params}, sinks: [{type, params}, ...]}
//   vazud: {pretrained_dir, teacher_weights, imagenet_path, logic_ckpt_dir, python}
// Key order of the file survives load and save. Functions read the environment on every call
// and keep no state: safe from any thread (writers of the same file must not run at once).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ostra/core/json.h"

namespace ostra {

struct SiteConfig {
  Json raw = Json::object();               // the whole file as an ordered map
  std::filesystem::path artifacts_dir;     // absolute
  Json io = Json::object();                // the `io` section (empty map when absent)
  std::filesystem::path path;              // the site file this was read from (may not exist)
};

// The site file in use: the file named by OSTRA_CONFIG when set and non-empty, else
// "site.yaml" in the configuration folder (the tree's `config` folder in a source checkout,
// unless OSTRA_CONFIG_DIR is set; else config_dir()).
std::filesystem::path config_path();

// Loads the site file (a missing file in the configuration folder is an empty configuration;
// a file named by OSTRA_CONFIG that does not exist is a ValueError naming the variable and path).
// artifacts_dir: OSTRA_ARTIFACTS_DIR, else site.artifacts_dir (relative to the file's folder),
// else "Ostra_artifacts" beside a source checkout, else data_dir()/"artifacts".
// Throws ValueError for a file that is not valid YAML, that yaml_to_json refuses, or whose top
// level is not a map; every such message names the file.
SiteConfig load_config();

// Writes `raw` as the whole site file (beside it, then renamed over it) and returns its path.
// Throws RuntimeError when the file cannot be written; the old file then stays as it was. When
// the reason is that another user keeps the folder (or, in a sticky folder, the file), the
// message goes on with who must own what and a "fix: chown ..." line.
std::filesystem::path save_raw(const Json& raw);

// Writes `value` as the top-level section `key` of the site file and returns the file's path.
// Only that section's text changes: every byte outside it (comments, blank lines, order, quoting,
// the other sections as a person wrote them) stays as it was; the section itself is written anew
// (comments inside it go, a comment on its key line stays) and is added at the end of the file
// when it was not there. When the file's text cannot be edited that way (several documents,
// the section in a flow map, an edit that would not read back as intended) the whole file is
// written as save_raw would, with the other sections as they are on disk now.
// Throws what load_config throws for a file that is not a valid site file (nothing written), and
// RuntimeError as save_raw when the file cannot be written (the old file then stays as it was).
std::filesystem::path save_section(const std::string& key, const Json& value);

// The text of `text` (a site file) with its top-level section `key` replaced by `value` as
// save_section does; none when the text cannot be edited in place. Exposed for tests.
std::optional<std::string> replace_section(const std::string& text, const std::string& key, const Json& value);

// The hand-placed weights folder: OSTRA_WEIGHTS_DIR, else `weights` in a source checkout,
// else data_dir()/"weights". The folder need not exist.
std::filesystem::path weights_root();

// The VAZUD foundation-asset paths: keys pretrained_dir, teacher_weights, imagenet_path,
// logic_ckpt_dir. Each comes from its variable (OSTRA_VAZUD_SAM_DIR, OSTRA_VAZUD_TEACHER,
// OSTRA_VAZUD_IMAGENET, OSTRA_VAZUD_CKPT), else the `vazud` section of the site file, else null.
// A relative path is made absolute: a variable's against the working folder, the site file's
// against the file's folder; absolute paths are returned as given.
Json vazud_train_assets();

// The four VAZUD asset keys with the variable that sets each, in that order.
struct VazudAssetVariable {
  const char* key;
  const char* variable;
};
inline constexpr VazudAssetVariable VAZUD_ASSET_VARIABLES[] = {
    {"pretrained_dir", "OSTRA_VAZUD_SAM_DIR"},
    {"teacher_weights", "OSTRA_VAZUD_TEACHER"},
    {"imagenet_path", "OSTRA_VAZUD_IMAGENET"},
    {"logic_ckpt_dir", "OSTRA_VAZUD_CKPT"},
};

// Pure YAML <-> JSON conversion used by load and save (exposed for tests). yaml_to_json throws
// ValueError "<source> ..." with the line for text that is not YAML, an alias inside its own
// anchored node, more than 100000 values once aliases are expanded, nesting deeper than 64
// levels, or a list or map used as a key.
Json yaml_to_json(const std::string& text, const std::string& source = "YAML text");
std::string json_to_yaml(const Json& value);

// The interpreter that runs the VAZUD child programs and the runtime probe: OSTRA_PYTHON when
// set and non-empty, else the site setting vazud.python (non-empty text), else
// /usr/bin/python3. Returned as given (a bare name is looked up in PATH when started); not
// checked for existence. Reads the site file only when OSTRA_PYTHON is unset, so a broken file
// fails this call (ValueError, as load_config) only then.
std::filesystem::path python_interpreter();

}  // namespace ostra
