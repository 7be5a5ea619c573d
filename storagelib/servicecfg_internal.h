// Shared pieces of the service configuration files.
#pragma once

#include <json-c/json.h>
#include <memory>
#include <string_view>

namespace servicecfg {

inline constexpr char kBaseDir[] = "/usr/vorn/etc/vornservice.d";
inline constexpr char kErrorDir[] = "/usr/vorn/etc/vornservice.d/error";

// Room for every layer path.
inline constexpr int kPathBytes = 4095;

// A service name becomes one file-name component of a layer directory: only
// a "/" could make it name a file elsewhere ("", "." and ".." name ".cfg",
// "..cfg" and "...cfg" inside the layer directory).
inline bool NameIsValid(std::string_view name)
{
    return name.find('/') == std::string_view::npos;
}

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
// Owns one reference.
using JsonRef = std::unique_ptr<json_object, JsonPut>;

// obj's member key, or null when obj is no object or the member is missing
// or a JSON null.
inline json_object *Member(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    if (!json_object_is_type(obj, json_type_object) ||
        !json_object_object_get_ex(obj, key, &value)) {
        return nullptr;
    }
    return value;
}

} // namespace servicecfg
