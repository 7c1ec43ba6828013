/*
 * Supplies default steps for derived sinks: opening and closing do nothing, and the probe reports
 * failure without connecting.
 */
#include "ostra/io/sink/base.h"

namespace ostra::io {

ResultSink::ResultSink(Json params) : params(std::move(params)) {}
ResultSink::~ResultSink() = default;
void ResultSink::open() {}
void ResultSink::close() {}

Json ResultSink::test_connection() {
  return Json{{"ok", false}, {"message", "no connection probe for this sink type"}};
}

}  // namespace ostra::io
