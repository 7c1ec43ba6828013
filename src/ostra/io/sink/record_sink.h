// RecordSink: puts every inspection result into the product's history by handing it to the
// result store (in the application, the ResultLog). It persists nothing itself.
// send may run on several threads at once and bind_store on any thread; the store's own lock
// keeps the history lines whole.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ostra/core/errors.h"
#include "ostra/io/sink/base.h"

namespace ostra::io {

// What the record sink needs of a result store: one append. The io library does not depend on
// the history library; ResultLogStore below adapts any type with ResultLog's append.
class ResultStore {
 public:
  virtual ~ResultStore() = default;
  // Records one result. `product_id`: the sink context's value unchanged; `image`: the frame,
  // or nullopt; `undelivered`: the context's list of sinks that failed it (null: none).
  // Errors are the store's and reach the caller of send unchanged.
  virtual void append(const Json& product_id, const InspectionResult& result,
                      const std::optional<cv::Mat>& image, const Json& undelivered) = 0;
};

// Adapts a store with `append(const std::string&, const InspectionResult&,
// const std::optional<cv::Mat>&, const Json&)` (management::ResultLog). `log` must outlive the adapter.
// A product id that is not a text throws TypeError before the store is reached.
template <class Log>
class ResultLogStore : public ResultStore {
 public:
  explicit ResultLogStore(Log& log) : log_(log) {}
  void append(const Json& product_id, const InspectionResult& result,
              const std::optional<cv::Mat>& image, const Json& undelivered) override {
    if (!product_id.is_string())
      throw TypeError("product id must be a text, got " + product_id.dump());
    log_.append(product_id.template get<std::string>(), result, image, undelivered);
  }

 private:
  Log& log_;
};

// Setting, read at every send: `ng_image_save` (truthiness, default true; the text "false"
// counts as true) - pass the context's frame to the store, which keeps the images of NG and
// ERROR results; false: the store gets no frame.
class RecordSink : public ResultSink {
 public:
  explicit RecordSink(Json params = nullptr);

  std::string name() const override { return "RecordSink"; }

  // Replaces the store; nullptr unbinds it. No check.
  void bind_store(std::unique_ptr<ResultStore> store);

  // Unbound: drops the result silently (no log line, no error). Bound: one append with the
  // context's product_id ("unknown" when absent; a present null passes as null), the result,
  // the context's image when `ng_image_save` is true (else nullopt) and its `undelivered`. Whatever the store
  // throws reaches the caller unchanged; the sink raises no SinkError of its own.
  void send(const InspectionResult& result, const SinkContext& context) override;

 private:
  std::mutex mutex_;
  std::shared_ptr<ResultStore> store_;  // guarded by mutex_; a send keeps its own reference
};

}  // namespace ostra::io
