#include "ostra/io/sink/base.h"

namespace ostra::io {

ResultSink::ResultSink(Json params) : params(std::move(params)) {}
ResultSink::~ResultSink() = default;
void ResultSink::open() {}
void ResultSink::close() {}

Json ResultSink::test_connection() {
  throw TypeError(name() + " has no connection probe (only the plc_tcp sink has one)");
}

}  // namespace ostra::io
