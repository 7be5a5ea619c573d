// Service configuration: base, override and run-time layer files of one
// service, read, validated, merged and queried; then one information type
// set and read back. Property: the strings set read back through the merged
// object, each once, in order, when no later layer hides them; an empty set
// removes the array from its own layer.
//
// Each layer is missing, arbitrary text (for the parser), or, most of the
// time, an object built from the input out of the schema's members (a base
// that mostly passes the schema, members of the wrong type now and then), so
// that most runs get to the property instead of ending at an invalid base.
#include <fuzzer/FuzzedDataProvider.h>

#include <json-c/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "holkc/list.h"
#include "vorn/servicecfg.h"

namespace {

constexpr char kServ[] = "fuzzsvc";

std::string LayerPath(int type)
{
    char path[512];
    if (VORNServiceCfgConfigPathGet(type, kServ, path, sizeof path) != 0)
        hrxfuzz::Fail("layer path");
    return path;
}

void MakeDirs(const std::string &file)
{
    std::string dir;
    for (size_t at = 1; (at = file.find('/', at)) != std::string::npos; ++at) {
        dir = file.substr(0, at);
        mkdir(dir.c_str(), 0755);
    }
}

// A JSON string of printable text.
json_object *Text(FuzzedDataProvider &fdp, size_t max)
{
    std::string s = fdp.ConsumeRandomLengthString(max);
    for (char &c : s)
        c = static_cast<char>(' ' + static_cast<unsigned char>(c) % 95);
    return json_object_new_string(s.c_str());
}

// Mostly a value of the type wanted, sometimes one of another type. The
// choices are laid so that an input that runs out (the provider then gives
// zeros) builds the ordinary case.
enum class Want { kString, kArray, kObject };

json_object *Value(FuzzedDataProvider &fdp, Want want)
{
    switch (fdp.ConsumeIntegralInRange<int>(0, 47)) {
    case 45: return json_object_new_int(fdp.ConsumeIntegral<int8_t>());
    case 46: return json_object_new_boolean(fdp.ConsumeBool());
    case 47: return want == Want::kString ? json_object_new_array() : Text(fdp, 8);
    default: break;
    }
    if (want == Want::kString)
        return Text(fdp, 16);
    if (want == Want::kObject)
        return json_object_new_object();
    // An array of a few strings (an empty one now and then, a number among
    // them now and then).
    json_object *a = json_object_new_array();
    const int n = fdp.ConsumeIntegralInRange<int>(0, 31) == 31
                      ? 0
                      : 1 + fdp.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < n; ++i)
        json_object_array_add(a, fdp.ConsumeIntegralInRange<int>(0, 15) == 15
                                     ? json_object_new_int(i)
                                     : Text(fdp, 12));
    return a;
}

// A layer object: each member of the schema (and the run-time layer's
// top-level custom, and is_package) present or not; a base has the two
// members it needs unless the input says otherwise.
std::string BuiltLayer(FuzzedDataProvider &fdp, bool base)
{
    json_object *o = json_object_new_object();
    auto maybe = [&](bool needed) {
        const int pick = fdp.ConsumeIntegralInRange<int>(0, 31);
        return needed ? pick != 31 : pick >= 24;
    };
    for (const char *key : {"service_name", "auto_start", "is_package", "display_name"}) {
        const bool needed = base && std::string(key) == "auto_start";
        if (maybe(needed))
            json_object_object_add(o, key, Value(fdp, Want::kString));
    }
    struct Nested {
        const char *parent;
        std::vector<const char *> keys;
        const char *needed; // in a base
    };
    for (const Nested &n : {Nested{"required_resource", {"volume", "share", "custom"}, nullptr},
                            Nested{"init_job_map", {"upstart", "sysv"}, "upstart"}}) {
        if (!maybe(base && n.needed != nullptr))
            continue;
        json_object *parent = Value(fdp, Want::kObject);
        if (json_object_is_type(parent, json_type_object)) {
            for (const char *key : n.keys) {
                if (maybe(base && n.needed != nullptr && std::string(key) == n.needed))
                    json_object_object_add(parent, key, Value(fdp, Want::kArray));
            }
        }
        json_object_object_add(o, n.parent, parent);
    }
    for (const char *key : {"required_vornservice", "conflict_vornservice", "firewall_section_map",
                            "request_service", "custom"}) {
        if (maybe(false))
            json_object_object_add(o, key, Value(fdp, Want::kArray));
    }
    std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
    json_object_put(o);
    return text;
}

// The text of a layer file; "" for none. *raw: arbitrary text.
std::string Layer(FuzzedDataProvider &fdp, bool base, bool *raw)
{
    const int mode = fdp.ConsumeIntegralInRange<int>(0, 15);
    *raw = mode == 14;
    if (mode == 15 || (!base && mode >= 11))
        return {};
    if (mode == 14)
        return fdp.ConsumeRandomLengthString(2048);
    return BuiltLayer(fdp, base);
}

std::vector<std::string> Items(const STR_LIST *list)
{
    std::vector<std::string> v;
    for (int i = 0; i < list->count; ++i)
        v.push_back(HOLKCListGet(list, i));
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hrxfuzz::RequireSandbox();
    for (int type : {SERVICECFG_TYPE_BASE, SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME})
        MakeDirs(LayerPath(type));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    std::string layers[3];
    bool raw[3];
    for (int type = 0; type < 3; ++type)
        layers[type] = Layer(fdp, type == SERVICECFG_TYPE_BASE, &raw[type]);
    for (int type = 0; type < 3; ++type) {
        // An empty text stands for a missing layer file.
        if (layers[type].empty())
            unlink(LayerPath(type).c_str());
        else
            hrxfuzz::WriteFile(LayerPath(type), layers[type]);
    }
    const std::string nameProbe = fdp.ConsumeRandomLengthString(64);
    char probe[128];
    VORNServiceCfgConfigPathGet(fdp.ConsumeIntegralInRange<int>(-1, 3), nameProbe.c_str(), probe,
                                fdp.ConsumeIntegralInRange<int>(1, sizeof probe));

    VORNServiceCfgValidate(LayerPath(SERVICECFG_TYPE_BASE).c_str());
    char buf[64];
    VORNServiceCfgStringValueGet(kServ, "auto_start", buf, fdp.ConsumeIntegralInRange<int>(1, 64));
    VORNServiceIsPackage(kServ);
    json_object *merged = VORNServiceCfgRootObjectGet(kServ);
    const SERVICECFG_INFO_TYPE *table = VORNServiceCfgInfoTableGet();
    for (const SERVICECFG_INFO_TYPE *row = table; row->szKey != nullptr; ++row) {
        STR_LIST *list = HOLKCListAlloc(512);
        VORNServiceCfgConfigInfoGet(kServ, row->infoType, &list);
        if (merged != nullptr)
            VORNServiceCfgListGetFromArray(merged, row->szKey, &list);
        HOLKCListFree(list);
    }
    json_object_put(merged);

    // Set one information type to a few plain strings and read it back.
    int rows = 0;
    while (table[rows].szKey != nullptr)
        ++rows;
    const SERVICECFG_INFO_TYPE &row = table[fdp.ConsumeIntegralInRange<int>(0, rows - 1)];
    STR_LIST *values = HOLKCListAlloc(512);
    std::vector<std::string> want;
    // One item when the input has run out, so that short inputs reach the
    // read-back too; the empty set (a removal) is a choice of its own.
    for (int n = (fdp.ConsumeIntegralInRange<int>(0, 6) + 1) % 7; n > 0; --n) {
        // Plain, non-empty texts: an empty first item of a list is stored as
        // the list's shared empty string, which the list's find (and so the
        // "each once" of the read-back) does not see.
        std::string s = "v" + fdp.ConsumeRandomLengthString(32);
        for (char &c : s)
            c = static_cast<char>(' ' + static_cast<unsigned char>(c) % 95);
        HOLKCListAppend(&values, s.c_str());
        if (std::find(want.begin(), want.end(), s) == want.end())
            want.push_back(s);
    }
    const int set = VORNServiceCfgConfigInfoSet(kServ, row.infoType, values);
    HOLKCListFree(values);
    // Only a layer file that holds no object cannot be written over (it is
    // removed instead).
    HRX_FUZZ_CHECK(set == 0 || raw[row.cfgType], row.szKey);
    if (set != 0)
        return 0;

    if (want.empty()) {
        // Removed from its own layer (an earlier layer's array shows through).
        json_object *own = VORNServiceCfgRootObjectGetByType(kServ, row.cfgType);
        HRX_FUZZ_CHECK(own != nullptr, row.szKey);
        json_object *parent = own;
        if (row.szParent != nullptr && !json_object_object_get_ex(own, row.szParent, &parent))
            parent = nullptr;
        HRX_FUZZ_CHECK(parent == nullptr || !json_object_object_get_ex(parent, row.szKey, nullptr),
                       row.szKey);
        json_object_put(own);
        return 0;
    }

    // The top-level member that holds the array; a later layer that has its
    // own replaces it whole. A later layer that holds no object was removed
    // by the reads above (or is by this one) and hides nothing.
    const char *top = row.szParent != nullptr ? row.szParent : row.szKey;
    for (int later = row.cfgType + 1; later <= SERVICECFG_TYPE_RUNTIME; ++later) {
        json_object *layer = VORNServiceCfgRootObjectGetByType(kServ, later);
        const bool hides = layer != nullptr && json_object_object_get_ex(layer, top, nullptr);
        json_object_put(layer);
        if (hides)
            return 0;
    }
    json_object *base = VORNServiceCfgRootObjectGetByType(kServ, SERVICECFG_TYPE_BASE);
    if (base == nullptr)
        return 0; // nothing merges without a valid base
    json_object_put(base);

    STR_LIST *got = HOLKCListAlloc(512);
    const int rc = VORNServiceCfgConfigInfoGet(kServ, row.infoType, &got);
    HRX_FUZZ_CHECK(rc == 0, row.szKey);
    std::string seen = std::string(row.szKey) + ": got";
    for (const std::string &v : Items(got))
        seen += " [" + v + "]";
    seen += ", set";
    for (const std::string &v : want)
        seen += " [" + v + "]";
    HRX_FUZZ_CHECK(Items(got) == want, seen);
    HOLKCListFree(got);
    return 0;
}
