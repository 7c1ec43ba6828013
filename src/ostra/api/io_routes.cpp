#include "ostra/api/io_routes.h"

#include <mutex>

#include "ostra/api/io_checks.h"
#include "ostra/api/route_helpers.h"
#include "ostra/app_services.h"
#include "ostra/core/errors.h"
#include "ostra/io/camera/base.h"
#include "ostra/io/camera_settings.h"
#include "ostra/io/coil_pulse.h"
#include "ostra/io/factory.h"
#include "ostra/io/modbus_client.h"
#include "ostra/io/sink/base.h"
#include "ostra/io/sink_factory.h"
#include "ostra/io/trigger/base.h"
#include "ostra/io/trigger_factory.h"
#include "ostra/runtime/engine.h"

namespace ostra::api {

namespace {


std::shared_ptr<const SiteConfig> config_of(AppContext& ctx) {
  auto c = ctx.config();
  if (!c) throw RuntimeError("the server is not initialised yet - try again in a moment");
  return c;
}

// Builds what a run start would build from `io`, opening nothing, with the defaults the engine
// applies (no trigger: software; no sinks key: one record sink). Throws ValueError naming what
// does not build.
void check_io(const Json& io) {
  const auto camera = io::build_camera(io);
  Json trigger_config = io.value("trigger", Json());
  if (trigger_config.is_null()) trigger_config = Json{{"source", "software"}};
  const auto trigger = io::build_trigger(trigger_config);
  const Json sinks = io.value("sinks", Json::array());
  if (!sinks.is_null() && !sinks.is_array()) throw ValueError("io.sinks must be a list, got " + sinks.dump());
  if (sinks.is_array())
    for (const auto& entry : sinks) io::build_sink(entry);
  if (dynamic_cast<io::CameraCoupledTrigger*>(trigger.get()) && !dynamic_cast<io::TriggerCoupledCamera*>(camera.get()))
    throw ValueError("trigger source '" + trigger_config.value("source", std::string()) +
                     "' needs a camera with a trigger input, but " + camera->name() +
                     " has none - use the software trigger with this camera");
}

}  // namespace

void mount_io_routes(Router& server, AppContext& ctx) {
  AppContext* c = &ctx;
  for (const std::string prefix : {"", "/api"}) {
    server.get(prefix + "/io", guarded([c](const Request&, Response& res) { reply(res, config_of(*c)->io); }));

    server.get(prefix + "/io/drivers", guarded([](const Request&, Response& res) {
      Json names = Json::array();
      Json settings = Json::object();
      for (const auto driver : io::camera_drivers()) {
        names.push_back(driver);
        settings[std::string(driver)] = io::camera_settings_schema(driver);
      }
      reply(res, Json{{"cameras", names}, {"settings", settings}});
    }));

    put(server, prefix + "/io", [c](const Request&, const std::string& body, Response& res) {
      const Json patch = io_patch(body);
      // Two saves at once would each merge into the same old section and one would be lost.
      static std::mutex saving;
      std::lock_guard lock(saving);
      const auto engine = c->engine();
      if (engine && engine->is_running())
        throw runtime::RunStateError("a run is active - stop it before changing the I/O settings");
      Json io = config_of(*c)->io;
      // Another camera driver reads other settings: the old driver's would now be refused as
      // unknown, so its params go rather than merge with the new driver's.
      if (patch.contains("camera") && patch["camera"].is_object() && patch["camera"].contains("driver") &&
          io.contains("camera") && io["camera"].is_object() &&
          io["camera"].value("driver", Json("file")) != patch["camera"]["driver"])
        io["camera"].erase("params");
      io.merge_patch(patch);
      check_io(io);
      // Values are judged in the sections this save changes: a camera folder gone since it was
      // saved must not block saving the output.
      Json changed = Json::object();
      for (const auto& [key, value] : patch.items()) changed[key] = io.value(key, Json());
      check_io_values(changed);
      const auto path = c->update_io(io);
      reply(res, Json{{"status", "saved"}, {"io", io}, {"path", path.string()}});
    });

    post(server, prefix + "/io/sink-test", [](const Request&, const std::string& body, Response& res) {
      const Json entry = body_json(body, Json());
      if (!entry.is_object()) throw ValueError("send the sink to test as {\"type\": ..., \"params\": {...}}");
      const auto sink = io::build_sink(entry);
      const Json probe = sink->test_connection();
      Json record{{"type", entry["type"]}};
      for (const auto& [k, v] : probe.items())
        if (k != "type") record[k] = v;
      reply(res, record);
    });

    post(server, prefix + "/io/coil-toggle", [](const Request&, const std::string& body, Response& res) {
      const Json request = coil_toggle_request(body);
      io::CoilPulseResult result;
      try {
        result = io::coil_pulse(request["host"].get<std::string>(), request["port"].get<long long>(),
                                request["unit"].get<long long>(), request["coil"].get<long long>(),
                                request["hold_ms"].get<long long>());
      } catch (const io::ModbusError& e) {
        return reply_error(res, 503, describe(e));
      }
      if (!result.ok()) return reply_error(res, 503, result.message);
      reply(res, Json{{"status", "pulsed"}, {"message", result.message}});
    });
  }
}

}  // namespace ostra::api
