// An Aravis device whose registers are the GenTL remote device port: every memory read and
// write of its node map goes to a PortAccess callback pair. It owns the node map (ArvGc) built
// from the device's XML; no stream, thread, main loop or network is involved.
// Part of the GenICam plug-in only. Not thread-safe: its owner serialises every call.
#pragma once

#include <arv.h>

#include <string>

#include "ostra/io/camera/gentl/node_map.h"

G_BEGIN_DECLS

#define OSTRA_TYPE_PORT_DEVICE (ostra_port_device_get_type())
G_DECLARE_FINAL_TYPE(OstraPortDevice, ostra_port_device, OSTRA, PORT_DEVICE, ArvDevice)

G_END_DECLS

namespace ostra::io::gentl::aravis {

// A new device over `port` with the node map of `xml` (already checked to be a register
// description). Range and access checks are on, the register cache off. The caller owns the
// reference (g_object_unref).
OstraPortDevice* make_port_device(const std::string& xml, PortAccess port);

// The device's node map, owned by the device.
ArvGc* genicam_of(OstraPortDevice* device);

}  // namespace ostra::io::gentl::aravis
