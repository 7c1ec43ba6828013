// build_sink: builds a result sink from one entry of the site configuration's `sinks` list.
// Pure construction (no I/O); safe on any thread.
#pragma once

#include <memory>

#include "ostra/core/json.h"
#include "ostra/io/sink/base.h"

namespace ostra::io {

// `config`: {"type": <key>, "params": <map or absent/null>}. Type keys: "plc_tcp"
// (PlcTcpSink), "record" (RecordSink), "dio" (PinOutputSink). Returns the sink, not opened.
// Throws ValueError "unknown sink type '<key>' (known: plc_tcp, record, dio)" for any other
// key, and ValueError for a config that is not a map, lacks a text `type`, or whose `params`
// is not a map.
std::unique_ptr<ResultSink> build_sink(const Json& config);

}  // namespace ostra::io
