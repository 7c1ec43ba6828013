/*
 * Turns the raw text of request bodies into checked JSON before a handler acts on it. Each request
 * function first passes its body to body_json, which parses it and limits its nesting, then checks
 * the shape, keys and values that its own request allows. Any refusal is thrown as a ValueError
 * whose message is worded for the sender. Nothing is kept between calls, so a result depends on
 * the body alone.
 */
#include "ostra/api/request_checks.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "ostra/core/errors.h"
#include "ostra/core/pyfmt.h"

namespace ostra::api {

// `empty` decides what a blank body means: callers that pass an object treat it as {}, while those
// that pass a null Json have their own is_object check refuse it.
Json body_json(std::string_view body, Json empty) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return empty;
  // The parser itself keeps no stack, but copying, comparing and writing a document recurse
  // once per level: a body of nested brackets must stop here, before it reaches any of them.
  const auto shallow = [](int depth, Json::parse_event_t event, Json&) {
    // The outermost container arrives with depth 0, so exactly JSON_MAX_DEPTH levels pass and one
    // more is refused.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= py::JSON_MAX_DEPTH)
      throw ValueError("request body is nested too deeply (more than " + std::to_string(py::JSON_MAX_DEPTH) +
                       " levels)");
    // Returning false would not fail the parse but silently drop the value.
    return true;
  };
  // The ValueError thrown by the callback matches neither handler, so it leaves with its own
  // message.
  try {
    return Json::parse(body, shallow);
  } catch (const Json::parse_error& e) {
    // Invalid UTF-8 in a string is refused here too.
    throw ValueError(std::string("request body is not valid JSON: ") + e.what());
  } catch (const Json::out_of_range& e) {
    // A number beyond a double (1e400): the parser's other refusal, the sender's fault as well.
    throw ValueError(std::string("request body is not valid JSON: ") + e.what());
  }
}

std::string start_product_id(std::string_view body) {
  const Json request = body_json(body, Json::object());
  // The order matters: the lookup on a const object needs the key to be there, so contains must
  // come first.
  if (!request.is_object() || !request.contains("product_id") || !request["product_id"].is_string())
    throw ValueError("send {\"product_id\": \"<product id>\"} to start a run");
  return request["product_id"].get<std::string>();
}

Json trigger_metadata(std::string_view body) {
  // Only this exact text skips the parser; "{ }" takes the longer way to the same result.
  if (body == "{}") return Json::object();  // what nearly every trigger client sends
  Json metadata = body_json(body, Json::object());
  if (!metadata.is_object())
    throw ValueError("trigger metadata must be a JSON object, got " + metadata.dump());
  return metadata;
}

namespace {

// Leading whitespace is skipped, so "  -x" counts and "a -x" does not; blank text gives false.
bool starts_like_an_option(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n\v\f");
  return b != std::string::npos && text[b] == '-';
}

}  // namespace

// Starts from a full set of defaults and overwrites them with the checked values sent, so the
// result holds every known setting.
Json preview_request(std::string_view body) {
  const Json request = body_json(body, Json::object());
  if (!request.is_object()) throw ValueError("send the preview settings as a JSON object with a \"prompt\"");
  // The null prompt marks it as not yet given; the check after the loop relies on that.
  Json out{{"prompt", nullptr},       {"n", 20},          {"box_threshold", 0.25},    {"background_prompt", ""},
           {"max_hyper", 3.5},        {"no_sam", true},   {"reuse_features", false}};
  for (const auto& [key, value] : request.items()) {
    const std::string name = py::repr(Json(key));
    if (key == "prompt" || key == "background_prompt") {
      if (!value.is_string()) throw ValueError(name + " must be text");
      if (starts_like_an_option(value.get<std::string>()))
        throw ValueError(name + " must not begin with '-' (it would be read as an option)");
    } else if (key == "n") {
      long long n = 0;
      // This test must come first: an unsigned value above the long long range would turn negative
      // in the conversion below and be refused as less than 1.
      if (value.is_number_unsigned() && value.get<unsigned long long>() > 1ULL << 62) {
        n = 1LL << 62;  // more images than any folder holds: the same as "all of them"
      } else if (value.is_number_integer()) {
        n = value.get<long long>();
      } else if (value.is_number_float() && std::isfinite(value.get<double>()) &&
                 std::trunc(value.get<double>()) == value.get<double>()) {
        // A whole float such as 3.0 is taken as 3. The cap keeps large values below 2^63, where
        // the cast would be undefined: 1e300 becomes 4600000000000000000.
        n = static_cast<long long>(std::min(value.get<double>(), 4.6e18));
      } else {
        throw ValueError("'n' must be a whole number of at least 1");
      }
      if (n < 1) throw ValueError("'n' must be a whole number of at least 1");
      out["n"] = n;
      // Skips the common store below, which would put the value as sent back over the converted
      // integer.
      continue;
    } else if (key == "box_threshold" || key == "max_hyper") {
      if (!value.is_number() || (value.is_number_float() && !std::isfinite(value.get<double>())))
        throw ValueError(name + " must be a finite number");
    } else if (key == "no_sam" || key == "reuse_features") {
      if (!value.is_boolean()) throw ValueError(name + " must be true or false");
    } else {
      throw ValueError("unknown preview setting " + name +
                       " (known: prompt, n, box_threshold, max_hyper, background_prompt, no_sam, reuse_features)");
    }
    out[key] = value;
  }
  if (!out["prompt"].is_string()) throw ValueError("'prompt' is required: the text to look for");
  return out;
}

Json io_patch(std::string_view body) {
  // The null default makes a blank body an error here, whereas an explicit {} passes as an empty
  // patch.
  Json patch = body_json(body, Json());
  if (!patch.is_object())
    throw ValueError("send the I/O sections to save as a JSON object, e.g. {\"trigger\": {\"source\": \"software\"}}");
  // Only the section names are checked; what is inside each section is returned untouched.
  for (const auto& [key, value] : patch.items())
    if (key != "camera" && key != "trigger" && key != "sinks")
      throw ValueError("unknown I/O section " + py::repr(Json(key)) + " (known: camera, trigger, sinks)");
  return patch;
}

Json coil_toggle_request(std::string_view body) {
  const Json request = body_json(body, Json());
  if (!request.is_object())
    throw ValueError("send {\"host\", \"port\", \"unit\", \"coil\", \"hold_ms\"} to toggle a coil");
  struct Range {
    const char* key;
    long long low, high;
  };
  // Both ends are inclusive, and each of these keys is required.
  static constexpr Range RANGES[] = {{"port", 1, 65535}, {"unit", 0, 255}, {"coil", 0, 65535}, {"hold_ms", 10, 5000}};
  for (const auto& item : request.items()) {
    // A named reference, not a structured binding: clang 14 (the fuzz build) cannot capture one.
    const std::string& key = item.key();
    // Unknown keys are refused before missing ones, so a misspelt key is named itself instead of
    // being reported as an absent one.
    const bool known = key == "host" || std::any_of(std::begin(RANGES), std::end(RANGES),
                                                    [&](const Range& r) { return key == r.key; });
    if (!known) throw ValueError("unknown key " + py::repr(Json(key)) + " (known: host, port, unit, coil, hold_ms)");
  }
  const auto host = request.find("host");
  if (host == request.end() || !host->is_string())
    throw ValueError("'host' is required: the PLC's name or address");
  const std::string& h = host->get_ref<const std::string&>();
  const bool host_chars = std::all_of(h.begin(), h.end(), [](char ch) {
    // isalnum is undefined for negative char values, hence the cast; the 0x80 bound keeps letters
    // to ASCII whatever the locale.
    const auto c = static_cast<unsigned char>(ch);
    return (std::isalnum(c) && c < 0x80) || ch == '.' || ch == '-' || ch == '_' || ch == ':';
  });
  if (h.empty() || h.size() > 253 || !host_chars)
    throw ValueError("'host' must be a name or an address (letters, digits, '.', '-', '_', ':')");
  for (const Range& r : RANGES) {
    const auto it = request.find(r.key);
    const std::string range = std::to_string(r.low) + "-" + std::to_string(r.high);
    if (it == request.end()) throw ValueError(std::string("'") + r.key + "' is required (" + range + ")");
    const bool whole = it->is_number_integer() ||
                       (it->is_number_float() && std::isfinite(it->get<double>()) &&
                        std::trunc(it->get<double>()) == it->get<double>());
    // `whole` is tested first because get<double> throws on a string. Comparing as doubles keeps
    // huge integers from wrapping into the range: port 65536 is refused, 65535 and 502.0 pass.
    if (!whole || it->get<double>() < static_cast<double>(r.low) || it->get<double>() > static_cast<double>(r.high))
      throw ValueError(std::string("'") + r.key + "' must be a whole number from " + range + ", got " + it->dump());
  }
  // Returned as sent, so a port given as 502.0 is still a floating-point number here.
  return request;
}

}  // namespace ostra::api
