/*
 * Checks a base-layer service file against a fixed table of rules, each naming a key, the object
 * it lives in, its JSON type and whether it may be absent. Rules are tried in table order, and the
 * first failure logs its reason, sets a JSON error and ends the check. An optional rule passes
 * when its parent or key is missing. A present member of the wrong type, or an empty array, still
 * fails.
 */
#include <cerrno>
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "servicecfg_internal.h"
#include "vorn/servicecfg.h"
#include "holkc/log.h"

namespace {

struct Rule {
    const char *key;
    const char *parent; // null: the top-level object
    json_type type;
    // When false, both the parent and the key must be present.
    bool optional;
};

// The base layer's schema, checked in this order. Keys no rule names are
// allowed.
constexpr Rule kRules[] = {
    {"service_name", nullptr, json_type_string, true},
    {"ip_sensitive", nullptr, json_type_string, true},
    {"mtu_sensitive", nullptr, json_type_string, true},
    {"link_sensitive", nullptr, json_type_string, true},
    {"hostname_sensitive", nullptr, json_type_string, true},
    {"user_controllable", nullptr, json_type_string, true},
    {"support_one_click_enable", nullptr, json_type_string, true},
    {"auto_start", nullptr, json_type_string, false},
    {"volume", "required_resource", json_type_array, true},
    {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true},
    {"init_job_map", nullptr, json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},
    {"sysv", "init_job_map", json_type_array, true},
    {"required_vornservice", nullptr, json_type_array, true},
    {"conflict_vornservice", nullptr, json_type_array, true},
    {"firewall_section_map", nullptr, json_type_array, true},
    {"status_hook", nullptr, json_type_string, true},
    {"start_hook", nullptr, json_type_string, true},
    {"stop_hook", nullptr, json_type_string, true},
    {"restart_hook", nullptr, json_type_string, true},
    {"reload_hook", nullptr, json_type_string, true},
    {"display_name", nullptr, json_type_string, true},
    {"skip_bootup_check", nullptr, json_type_string, true},
    {"request_service", nullptr, json_type_array, true},
    {"set_start_on_bootup", nullptr, json_type_string, true},
    {"set_stop_on_bootup", nullptr, json_type_string, true},
};
// Pins the table's length, so adding or dropping a rule also means changing this count.
static_assert(sizeof kRules / sizeof kRules[0] == 27);

// Logs why the rule fails; true when it passes.
bool RulePasses(json_object *root, const Rule &rule)
{
    // A parent that is missing or JSON null passes only an optional rule. For example, the
    // optional volume rule passes without required_resource, but the upstart rule fails without
    // init_job_map. In that case the earlier init_job_map rule has already stopped the check.
    json_object *parent = rule.parent == nullptr ? root : servicecfg::Member(root, rule.parent);
    if (parent == nullptr) {
        if (rule.optional) {
            return true;
        }
        HOLKC_LOG(LOG_ERR, "required object [%s] is not exist", rule.parent);
        return false;
    }
    // Also reached for the top level, when the file holds a JSON array or scalar rather than an
    // object.
    if (!json_object_is_type(parent, json_type_object)) {
        // The top level itself has no name.
        HOLKC_LOG(LOG_ERR, "[%s] is not a json type object",
                  rule.parent != nullptr ? rule.parent : "(null)");
        return false;
    }
    json_object *value = servicecfg::Member(parent, rule.key);
    if (value == nullptr) {
        if (rule.optional) {
            return true;
        }
        HOLKC_LOG(LOG_ERR, "required key [%s] not exist", rule.key);
        return false;
    }
    if (!json_object_is_type(value, rule.type)) {
        HOLKC_LOG(LOG_ERR, "[%s] json type is not correct", rule.key);
        return false;
    }
    // A present array must hold at least one element even under an optional rule: "sysv": []
    // fails.
    if (rule.type == json_type_array && json_object_array_length(value) == 0) {
        HOLKC_LOG(LOG_ERR, "[%s] json array is empty", rule.key);
        return false;
    }
    return true;
}

} // namespace

int VORNServiceCfgValidate(const char *path)
{
    if (path == nullptr) {
        HOLKC_LOG(LOG_ERR, "Bad Parameters.");
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    // A missing file is told apart from one that cannot be read, so the caller gets a different
    // error code for each.
    if (access(path, R_OK) != 0) {
        HOLKC_ERR_SET(errno == ENOENT ? HOLKC_ERR_NOENT : HOLKC_ERR_SYSTEM);
        return -1;
    }
    servicecfg::JsonRef root(json_object_from_file(path));
    if (!root) {
        HOLKC_LOG(LOG_ERR, "[%s] is not a json format file.", path);
        HOLKC_ERR_SET(HOLKC_ERR_JSON);
        return -1;
    }
    for (const Rule &rule : kRules) {
        if (!RulePasses(root.get(), rule)) {
            HOLKC_LOG(LOG_ERR, "[%s] CheckFromat failed", path);
            HOLKC_ERR_SET(HOLKC_ERR_JSON);
            return -1;
        }
    }
    return 0;
}
