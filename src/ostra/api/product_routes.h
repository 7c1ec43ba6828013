// The dashboard's product routes, mounted at the root and under /api by mount_routes. Each
// answers JSON unless it says otherwise; every error is {"detail": <message>} (routes.h).
//
//   GET    /modules                      {"modules": [registered inspection module names],
//                                        "settings": {module: its settings schema, a list of
//                                        {"name", "type", "default", "help", "min"?, "max"?,
//                                        "choices"?, "length"?} (settings_schema.h), or null},
//                                        "weights": {module: {"state": "ready" | "missing" |
//                                        "unknown", "weights_module", "missing": [file names],
//                                        "fix": the command that provides them, "error"?}} for
//                                        the modules that need weights files (module_weights.h);
//                                        teaching or running a "missing" one fails until then}
//   POST   /products                     body {"id": <product id>, "modules": [...], ...}: the
//                                        rest of the object is the definition (product.json);
//                                        -> {"status": "created", "product_id"}; 400 bad id (a
//                                        new id: check_new_product_id) or definition,
//                                        unknown module, or a module setting its
//                                        module refuses (an unknown key too; the reply names
//                                        "module" and "key"), 409 the product exists
//   GET    /products/{id}                its definition (product.json as stored)
//   GET    /products/{id}/taught         what each of its modules was taught
//                                        (InspectionService::taught): taught, threshold and
//                                        the highest good score seen when taught
//   PUT    /products/{id}                body: the whole new definition ("id", when present,
//                                        must be {id}); -> {"status": "saved", "product_id"};
//                                        404 unknown product, 400 as POST
//   DELETE /products/{id}                removes the product's folder (definition, models,
//                                        images, history) -> {"status": "deleted",
//                                        "product_id"}; 409 while a run of it is active
//   POST   /products/{id}/calibrate      InspectionService::calibrate's summary plus
//                                        "status": "calibrated" (no body); 409 while a run of
//                                        it is active
//
//   {kind} is "good" or "ng" (400 otherwise):
//   GET    /products/{id}/images/{kind}         {"images": [file names, sorted]}
//   POST   /products/{id}/images/{kind}         multipart/form-data, one or more files (any
//                                               field name), at most 64 MiB per request (413);
//                                               -> {"stored": [names]} in upload order, each
//                                               stored as PNG under "<stem>_<n>.png" (uploads.h);
//                                               400 naming the first file that is no image,
//                                               and then nothing is stored
//   GET    /products/{id}/images/{kind}/{name}  the file (image/png, image/jpeg, ...)
//   DELETE /products/{id}/images/{kind}/{name}  -> {"status": "deleted", "name"}; 404 missing
//
//   GET    /products/{id}/logs/{name}    a stored NG/ERROR image of the history (image/jpeg);
//                                        404 when there is no such ".jpg"
//   DELETE /products/{id}/logs           clears the history -> {"status": "cleared",
//                                        "images": <number of images removed>}; 409 while a
//                                        run of it is active
//
//   POST   /products/{id}/export         body {"with_images": bool} (empty: false) -> the
//                                        bundle as a download (application/zip,
//                                        Content-Disposition attachment "<id>.zip"); 400
//                                        when its product.json is one an import would refuse
//   POST   /products/import              the bundle file itself as the body (not a form);
//                                        query: id=<another product id>, force=1 to replace an
//                                        existing product -> {"status": "imported",
//                                        "product_id", "folder"}; 409 the product exists
//                                        (without force), 400 the bundle is refused (its
//                                        message), 413 the bundle is larger than the free
//                                        disk space (checked before it is read)
//
// Unknown products answer 404, unusable ids 400. Handlers run on the server's workers, any
// number at once; creating, replacing and deleting products are serialised among themselves.
#pragma once

#include "ostra/api/http.h"

namespace ostra {
class AppContext;
}

namespace ostra::api {

// Mounts the routes above (both prefixes). `context` must outlive the server.
void mount_product_routes(Router& server, AppContext& context);

}  // namespace ostra::api
