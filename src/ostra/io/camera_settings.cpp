#include "ostra/io/camera_settings.h"

#include "ostra/schemas/settings_schema.h"

namespace ostra::io {

namespace {

// Waits longer than this would hold a trigger's result (or a stop) for minutes.
constexpr double MAX_WAIT_S = 600.0;

Json file_schema() {
  return make_schema({
      {"path", "text", nullptr, "folder whose images are replayed, in name order (required)"},
      {"loop", "boolean", true, "start again with the first image after the last"},
  });
}

Json drop_folder_schema() {
  return make_schema({
      {"path", "text", nullptr, "folder the line's images are dropped into (required)"},
      {"after", "choice", "move", "what happens to an image once its result is out", nullptr, nullptr,
       Json::array({"move", "delete", "keep"})},
      {"processed_dir", "text", nullptr, "where moved images go; empty: _processed inside the folder"},
      {"extensions", "texts", Json::array(), "file suffixes taken as images; empty: the usual image types"},
      {"ready_policy", "choice", "stable", "when a file is complete: its size stays the same, a marker file "
                                           "appears, or at once",
       nullptr, nullptr, Json::array({"stable", "sentinel", "none"})},
      {"stable_ms", "number", 300, "how long a file's size must stay the same (ms)", 0, 600000},
      {"sentinel_ext", "text", ".done", "marker suffix that says a file is complete (a.png waits for a.png.done)"},
      {"poll_ms", "integer", 100, "wait between looks into the folder (ms)", 1, 600000},
      {"max_decode_retries", "integer", 3, "failed reads before a file is set aside", 1, 1000},
      {"max_queue", "integer", 4, "images read ahead of the triggers", 1, 10000},
      {"timeout_s", "number", 5.0, "how long a trigger waits for its image (s)", 0.001, MAX_WAIT_S},
  });
}

Json stream_schema() {
  return make_schema({
      {"url", "text", nullptr, "stream address (rtsp://, http://, ...); wins over device_index"},
      {"device_index", "integer", 0, "local video device number", 0, 1000},
      {"backend", "choice", "any", "OpenCV capture back end", nullptr, nullptr,
       Json::array({"any", "ffmpeg", "dshow", "msmf", "v4l2", "gstreamer"})},
      {"open_timeout_ms", "integer", nullptr, "how long opening may take (ms); empty: the back end's", 1, 600000},
      {"read_timeout_ms", "integer", nullptr, "how long one frame may take (ms); empty: the back end's", 1, 600000},
      {"buffer_size", "integer", 1, "frames the back end keeps; 1: the newest frame", 1, 100},
      {"width", "integer", nullptr, "frame width asked of a local device (px)", 1, 100000},
      {"height", "integer", nullptr, "frame height asked of a local device (px)", 1, 100000},
  });
}

Json gentl_schema() {
  return make_schema({
      {"cti_path", "text", nullptr, "GenTL producer file or folder; empty: found by itself"},
      {"serial", "text", nullptr, "open the camera with this serial number"},
      {"model", "text", nullptr, "open a camera of this model"},
      {"vendor", "text", nullptr, "open a camera of this vendor"},
      {"index", "integer", 0, "which of the matching cameras, from 0", 0, 1000},
      {"num_buffers", "integer", 4, "frame buffers announced to the camera", 1, 1000},
      {"width", "integer", nullptr, "image width (px); empty: the camera's", 1, 100000},
      {"height", "integer", nullptr, "image height (px); empty: the camera's", 1, 100000},
      {"offset_x", "integer", nullptr, "left edge of the image on the sensor (px)", 0, 100000},
      {"offset_y", "integer", nullptr, "top edge of the image on the sensor (px)", 0, 100000},
      {"pixel_format", "text", nullptr, "GenICam pixel format (Mono8, BayerRG8, ...); empty: the camera's"},
      {"exposure_us", "number", nullptr, "exposure time (µs); empty: the camera's", 0},
      {"gain", "number", nullptr, "gain (dB); empty: the camera's"},
      {"fps", "number", nullptr, "frame rate in free run; empty: the camera's", 0},
      {"features", "map", nullptr, "further GenICam nodes to write, name to value"},
      {"trigger_line", "text", "Line0", "input line of the hardware trigger"},
      {"trigger_activation", "text", "RisingEdge", "edge or level of the hardware trigger"},
      {"bayer_cv_code", "text", nullptr, "OpenCV Bayer conversion to force; empty: from the pixel format"},
      {"timeout_s", "number", 5.0, "how long a trigger waits for its frame (s)", 0.001, MAX_WAIT_S},
      {"alive_check_s", "number", 1.0, "how often a quiet camera is asked whether it is there (s); 0: never", 0,
       MAX_WAIT_S},
  });
}

}  // namespace

const std::vector<std::string_view>& camera_drivers() {
  static const std::vector<std::string_view> drivers{"file", "drop_folder", "opencv", "harvester"};
  return drivers;
}

const Json& camera_settings_schema(std::string_view driver) {
  static const Json file = file_schema(), drop = drop_folder_schema(), stream = stream_schema(),
                    gentl = gentl_schema(), none;
  if (driver == "file") return file;
  if (driver == "drop_folder") return drop;
  if (driver == "opencv") return stream;
  if (driver == "harvester") return gentl;
  return none;
}

}  // namespace ostra::io
