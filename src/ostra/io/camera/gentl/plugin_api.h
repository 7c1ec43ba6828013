// The one entry point of the GenICam plug-in libostra_genicam.so, shared by the plug-in and its
// loader (plugin.h). The plug-in is built by this project with the same compiler and standard
// library, so C++ types cross the boundary; the ABI number guards against a stale plug-in.
#pragma once

#include <memory>
#include <string_view>

#include "ostra/io/camera/gentl/node_map.h"

namespace ostra::io::gentl {

// Raised whenever this table or the node map interface changes shape.
inline constexpr int GENICAM_PLUGIN_ABI = 2;

// The exported symbol: `extern "C" const GenicamPluginApi* ostra_genicam_plugin();`
inline constexpr const char* GENICAM_PLUGIN_ENTRY = "ostra_genicam_plugin";

struct GenicamPluginApi {
  int abi = GENICAM_PLUGIN_ABI;
  // The node map of a device from its GenICam XML (plain text, not zipped) over its remote
  // device port. Reads no register while it is built. Throws NodeError when the XML is not a
  // well-formed GenICam register description.
  std::unique_ptr<NodeMap> (*open_node_map)(std::string_view xml, PortAccess port) = nullptr;
};

using GenicamPluginEntry = const GenicamPluginApi* (*)();

}  // namespace ostra::io::gentl
