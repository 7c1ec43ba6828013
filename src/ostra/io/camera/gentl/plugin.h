// Loading of the GenICam plug-in libostra_genicam.so, which holds every Aravis and GLib call
// (the node maps of GenICam cameras). It is loaded at first need, never at start-up, so the
// rest of the system runs on a PC without it; once loaded it stays for the process.
// Thread-safe: loading is serialised by one lock of this module.
#pragma once

#include <string>

#include "ostra/io/camera/gentl/plugin_api.h"

namespace ostra::io::gentl {

// The plug-in's file name.
inline constexpr const char* GENICAM_PLUGIN_FILE = "libostra_genicam.so";

// The plug-in's entry table. Where it is looked for: the environment variable
// OSTRA_GENICAM_PLUGIN alone when it is set (the plug-in file itself, or a folder holding it);
// otherwise beside the running executable, then in <executable's folder>/../lib/ostra (an
// installed copy's private folder), then in <executable's folder>/../lib; never in a folder of
// the build machine (a build folder holds the plug-in beside its programs). A file already
// loaded is not loaded again, so the answer for one place never changes for the life of the
// process.
// Throws CameraError with the not-installed message (plugin_missing_reason() followed by
// " (to work without a camera, set camera.driver to file or drop_folder)"), with the loader's
// own text nested as its cause, when no place holds a loadable plug-in of this build's ABI
// (the file missing, a library it needs missing, or a stale plug-in).
const GenicamPluginApi& genicam_plugin();

// Whether genicam_plugin() would succeed now; it loads the plug-in but calls nothing in it.
// Never throws.
bool genicam_plugin_installed();

// The first sentence of the not-installed message: names the plug-in and scripts/setup.
// The device listing gives it as its `reason`.
std::string plugin_missing_reason();

}  // namespace ostra::io::gentl
