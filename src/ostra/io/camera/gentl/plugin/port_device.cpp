#include "ostra/io/camera/gentl/plugin/port_device.h"

#include <exception>
#include <utility>

struct _OstraPortDevice {
  ArvDevice parent_instance;
  // C++ members by pointer: GObject zero-fills the instance and never runs constructors.
  ostra::io::gentl::PortAccess* port;
  std::string* xml;
  ArvGc* genicam;
};

G_DEFINE_TYPE(OstraPortDevice, ostra_port_device, ARV_TYPE_DEVICE)

namespace {

using ostra::io::gentl::PortAccess;

// Aravis ignores the boolean of a failed access and reads only the GError, so a port failure
// always sets one; the port's own text (with its GenTL code) is kept.
gboolean port_failed(GError** error, const char* what, guint64 address, guint32 size) {
  std::string text;
  try {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  g_set_error(error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TRANSFER_ERROR, "port %s of %u bytes at 0x%llx failed: %s",
              what, size, static_cast<unsigned long long>(address), text.c_str());
  return FALSE;
}

gboolean read_memory(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error) {
  auto* self = OSTRA_PORT_DEVICE(device);
  try {
    self->port->read(address, buffer, size);
    return TRUE;
  } catch (...) {
    return port_failed(error, "read", address, size);
  }
}

gboolean write_memory(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error) {
  auto* self = OSTRA_PORT_DEVICE(device);
  try {
    self->port->write(address, buffer, size);
    return TRUE;
  } catch (...) {
    return port_failed(error, "write", address, size);
  }
}

// Register access is 4-byte memory access; the node map itself never uses it.
gboolean read_register(ArvDevice* device, guint64 address, guint32* value, GError** error) {
  return read_memory(device, address, sizeof *value, value, error);
}

gboolean write_register(ArvDevice* device, guint64 address, guint32 value, GError** error) {
  return write_memory(device, address, sizeof value, &value, error);
}

const char* get_genicam_xml(ArvDevice* device, size_t* size) {
  auto* self = OSTRA_PORT_DEVICE(device);
  *size = self->xml->size();
  return self->xml->data();
}

ArvGc* get_genicam(ArvDevice* device) { return OSTRA_PORT_DEVICE(device)->genicam; }

ArvStream* create_stream(ArvDevice*, ArvStreamCallback, void*, GDestroyNotify, GError** error) {
  g_set_error(error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_NO_STREAM_CHANNEL,
              "images come through the GenTL data stream, not through the node map");
  return nullptr;
}

void finalize(GObject* object) {
  auto* self = OSTRA_PORT_DEVICE(object);
  g_clear_object(&self->genicam);
  delete self->port;
  delete self->xml;
  self->port = nullptr;
  self->xml = nullptr;
  G_OBJECT_CLASS(ostra_port_device_parent_class)->finalize(object);
}

}  // namespace

static void ostra_port_device_init(OstraPortDevice*) {}

static void ostra_port_device_class_init(OstraPortDeviceClass* klass) {
  // None of ArvDeviceClass's functions has a default: every one is set.
  auto* device_class = ARV_DEVICE_CLASS(klass);
  device_class->create_stream = create_stream;
  device_class->get_genicam_xml = get_genicam_xml;
  device_class->get_genicam = get_genicam;
  device_class->read_memory = read_memory;
  device_class->write_memory = write_memory;
  device_class->read_register = read_register;
  device_class->write_register = write_register;
  G_OBJECT_CLASS(klass)->finalize = finalize;
}

namespace ostra::io::gentl::aravis {

OstraPortDevice* make_port_device(const std::string& xml, PortAccess port) {
  auto* self = static_cast<OstraPortDevice*>(g_object_new(OSTRA_TYPE_PORT_DEVICE, nullptr));
  self->port = new PortAccess(std::move(port));
  self->xml = new std::string(xml);
  self->genicam = arv_gc_new(ARV_DEVICE(self), self->xml->data(), self->xml->size());
  arv_gc_set_range_check_policy(self->genicam, ARV_RANGE_CHECK_POLICY_ENABLE);
  arv_gc_set_access_check_policy(self->genicam, ARV_ACCESS_CHECK_POLICY_ENABLE);
  // Off: with the cache on, the first read after a selector change gives 0 without a device
  // read, and registers the device changes itself go stale.
  arv_gc_set_register_cache_policy(self->genicam, ARV_REGISTER_CACHE_POLICY_DISABLE);
  return self;
}

ArvGc* genicam_of(OstraPortDevice* device) { return device->genicam; }

}  // namespace ostra::io::gentl::aravis
