/*
 * Turns one configuration map into a concrete sink. The shape of the entry is checked first, then
 * its type text picks the class, and the params are moved into that class's constructor.
 */
#include "ostra/io/sink_factory.h"

#include "ostra/core/errors.h"
#include "ostra/io/sink/pin_output.h"
#include "ostra/io/sink/plc_tcp.h"
#include "ostra/io/sink/record_sink.h"

namespace ostra::io {

std::unique_ptr<ResultSink> build_sink(const Json& config) {
  if (!config.is_object()) throw ValueError("a sink entry must be a map with 'type' and 'params', got " + config.dump());
  if (!config.contains("type") || !config["type"].is_string())
    throw ValueError("a sink entry needs a text 'type' (plc_tcp, record or dio), got " + config.dump());
  const std::string type = config["type"].get<std::string>();
  // An absent key and an explicit null both become a null value, so each sink constructor sees a
  // single form of "no settings".
  Json params = config.contains("params") ? config["params"] : Json(nullptr);
  if (!params.is_null() && !params.is_object())
    throw ValueError("the 'params' of sink '" + type + "' must be a map, got " + params.dump());
  if (type == "plc_tcp") return std::make_unique<PlcTcpSink>(std::move(params));
  if (type == "record") return std::make_unique<RecordSink>(std::move(params));
  if (type == "dio") return std::make_unique<PinOutputSink>(std::move(params));
  throw ValueError("unknown sink type '" + type + "' (known: plc_tcp, record, dio)");
}

}  // namespace ostra::io
