/*
 * Passes each result to the store bound at that moment; send copies the shared pointer under the
 * mutex but appends outside it, so a slow append does not block bind_store.
 */
#include "ostra/io/sink/record_sink.h"

namespace ostra::io {

RecordSink::RecordSink(Json params) : ResultSink(std::move(params)) {}

void RecordSink::bind_store(std::unique_ptr<ResultStore> store) {
  std::shared_ptr<ResultStore> fresh(std::move(store));
  // Declared after fresh, so the lock is released before the old store is let go.
  std::lock_guard lock(mutex_);
  store_.swap(fresh);
}

void RecordSink::send(const InspectionResult& result, const SinkContext& context) {
  std::shared_ptr<ResultStore> store;
  {
    std::lock_guard lock(mutex_);
    store = store_;
  }
  if (!store) return;
  const bool with_image = truthy(params.get("ng_image_save", true));
  const Json product_id = context.product_id ? *context.product_id : Json("unknown");
  store->append(product_id, result, with_image ? context.image : std::nullopt, context.undelivered);
}

}  // namespace ostra::io
