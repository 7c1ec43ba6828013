#include "ostra/api/request_checks.h"

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"

namespace ostra::api {

Json body_json(std::string_view body, Json empty) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return empty;
  // The parser itself keeps no stack, but copying, comparing and writing a document recurse
  // once per level: a body of nested brackets must stop here, before it reaches any of them.
  const auto shallow = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= py::JSON_MAX_DEPTH)
      throw ValueError("request body is nested too deeply (more than " + std::to_string(py::JSON_MAX_DEPTH) +
                       " levels)");
    return true;
  };
  try {
    return Json::parse(body, shallow);
  } catch (const Json::parse_error& e) {
    // Invalid UTF-8 in a string is refused here too.
    throw ValueError(std::string("request body is not valid JSON: ") + e.what());
  }
}

std::string start_product_id(std::string_view body) {
  const Json request = body_json(body, Json::object());
  if (!request.is_object() || !request.contains("product_id") || !request["product_id"].is_string())
    throw ValueError("send {\"product_id\": \"<product id>\"} to start a run");
  return request["product_id"].get<std::string>();
}

Json trigger_metadata(std::string_view body) {
  Json metadata = body_json(body, Json::object());
  if (!metadata.is_object())
    throw ValueError("trigger metadata must be a JSON object, got " + metadata.dump());
  return metadata;
}

}  // namespace ostra::api
