#include "platform/xpc/ErrorVariant.h"

namespace quillmere::xpc {

namespace {

// A bus text is UTF-8 without NUL; an error's texts may hold anything (a path
// named by the file system, say), so bytes that are not UTF-8 become U+FFFD.
GVariant* busText(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return g_variant_new_take_string(valid);
}

}  // namespace

GVariant* errorToVariant(const std::optional<Error>& error) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  if (error) {
    g_variant_builder_add(&builder, "{sv}", "domain", busText(error->domain));
    g_variant_builder_add(&builder, "{sv}", "code", g_variant_new_int64(error->code));
    g_variant_builder_add(&builder, "{sv}", "description", busText(error->description));
    if (error->underlying) {
      g_variant_builder_add(&builder, "{sv}", "underlying", errorToVariant(*error->underlying));
    }
  }
  return g_variant_builder_end(&builder);
}

std::optional<Error> errorFromVariant(GVariant* map) {
  if (map == nullptr || !g_variant_is_of_type(map, G_VARIANT_TYPE_VARDICT)) return std::nullopt;
  const gchar* domain = nullptr;
  gint64 code = 0;
  const gchar* description = "";
  if (!g_variant_lookup(map, "domain", "&s", &domain) || !g_variant_lookup(map, "code", "x", &code)) {
    return std::nullopt;
  }
  g_variant_lookup(map, "description", "&s", &description);
  std::optional<Error> underlying;
  if (GVariant* inner = g_variant_lookup_value(map, "underlying", G_VARIANT_TYPE_VARDICT)) {
    underlying = errorFromVariant(inner);
    g_variant_unref(inner);
  }
  return Error(domain, code, description, std::move(underlying));
}

}  // namespace quillmere::xpc
