// quelvarin://localhost/... answered from the assets built into the executable.
#include <gio/gio.h>

#include "shell/gtk_app.h"

namespace quelvarin::shell {
namespace {

// The error stays owned here: WebKit only reads it to finish the request, so it is freed right
// after.
void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const manifest::EmbeddedAssetTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!std::string_view(uri).starts_with("quelvarin://localhost")) {
    fail(request, "unknown host");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing path is looked up as the empty string, so the table decides what that resolves to.
  const manifest::EmbeddedAsset* asset = assets.resolve(path != nullptr ? path : "");
  if (asset == nullptr) {
    fail(request, "not found");
    return;
  }
  auto bytes = manifest::decompress_asset(*asset);
  if (!bytes) {
    fail(request, bytes.error().c_str());
    return;
  }
  // The bytes move to the heap because WebKit reads the stream after this function returns. The
  // free function deletes the vector once the last reference to the GBytes is dropped.
  auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  // The type follows the path of the asset that was found, not the path that was asked for.
  std::string type(manifest::asset_content_type(asset->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

// The table is handed over as a bare pointer with no destroy callback, so it must outlive the
// context. The const_cast only fits it into a gpointer; serve reads it as const again.
void register_asset_scheme(WebKitWebContext* context, const manifest::EmbeddedAssetTable& assets) {
  webkit_web_context_register_uri_scheme(
      context, "quelvarin", serve, const_cast<manifest::EmbeddedAssetTable*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quelvarin");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quelvarin");
}

}  // namespace quelvarin::shell
