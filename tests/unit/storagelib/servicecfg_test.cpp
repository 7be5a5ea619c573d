// Service configuration files: the base-layer schema, the three layers and
// their merge, writes, and the queries on top (enumeration, information
// lists, the package test). Each case has its own /usr/vorn/etc and /run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <json-c/json.h>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "holkc/err.h"
#include "holkc/list.h"
#include "storage_test_util.h"
#include "vorn/fs.h"
#include "vorn/servicecfg.h"

namespace {

// kLayerDir is indexed by layer type: 0 base, 1 override, 2 run-time. PathsOfTheThreeLayers checks
// that VORNServiceCfgConfigPathGet maps type numbers to these directories in that order.
const std::string kBaseDir = "/usr/vorn/etc/vornservice.d";
const std::string kOverrideDir = "/usr/vorn/etc/vornservice.override";
const std::string kRuntimeDir = "/run/vornservice/service";
const std::string kLayerDir[] = {kBaseDir, kOverrideDir, kRuntimeDir};

// Base file with only what the schema requires.
constexpr char kMinimal[] = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

// Releases the one reference a Json holds. When json_tokener_parse or json_object_from_file fails,
// the Json is simply empty.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

using storagetest::Items;
using storagetest::List;
using storagetest::ListOf;

Json Parse(const std::string &text)
{
    return Json(json_tokener_parse(text.c_str()));
}

// Compact text of an object, "" for null.
std::string Plain(json_object *o)
{
    // JSON_C_TO_STRING_PLAIN prints without spaces, which is why the expected texts throughout are
    // written compactly.
    return o == nullptr ? "" : json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
}

// Compact text of a JSON file, "" when it does not parse.
std::string PlainFile(const std::string &path)
{
    Json o(json_object_from_file(path.c_str()));
    // Plain copies the text into a std::string before o releases the object at the end of scope.
    return Plain(o.get());
}

// For example, LayerPath(1, "smb") gives "/usr/vorn/etc/vornservice.override/smb.cfg".
std::string LayerPath(int type, const std::string &name)
{
    return kLayerDir[type] + "/" + name + ".cfg";
}

void MakeDirs(const std::string &dir)
{
    // A failing ASSERT in a void helper only returns from the helper; the calling test goes on.
    ASSERT_EQ(VORNFSMkdirP(dir.c_str(), nullptr, 0, 0, 0, 0755), 0) << dir;
}

// Writes a layer file of service name.
void Put(int type, const std::string &name, const std::string &text)
{
    // A fresh case has no layer directories, so they are made before the file is written.
    MakeDirs(kLayerDir[type]);
    hrxtest::WriteFile(LayerPath(type, name), text);
}

// Entries of a directory, "." and ".." left out.
std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    // Sorting makes comparisons independent of readdir order. A directory that cannot be opened
    // yields an empty vector.
    std::sort(names.begin(), names.end());
    return names;
}

// Each rule of the base-layer schema.
struct Rule {
    // The member name being checked.
    const char *key;
    // The object the key lives in; null means the top level of the file.
    const char *parent;
    // The json-c type the validator expects for a present value.
    json_type type;
    // Optional keys may be missing or null; required ones fail in both cases, as
    // SchemaRefusesEachRuleBroken checks.
    bool optional;
};
// "required_resource" has no rule of its own and only holds optional arrays. "upstart" is required
// under the required "init_job_map". The top-level "custom" has no rule, so any type is accepted
// there.
constexpr Rule kSchema[] = {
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

// Arrays get one element because the validator refuses a present empty array. Every other type,
// which here means object, gets an empty object.
json_object *Sample(json_type type)
{
    switch (type) {
    case json_type_string: return json_object_new_string("x");
    case json_type_array: {
        json_object *a = json_object_new_array();
        json_object_array_add(a, json_object_new_string("x"));
        return a;
    }
    default: return json_object_new_object();
    }
}

// A base object in which every rule's key is present and right.
Json CompleteBase()
{
    // Rules come in table order, so "init_job_map" is added as an object before "upstart" looks
    // for it as its parent. "required_resource", which has no rule, is created on first need.
    Json root(json_object_new_object());
    for (const Rule &r : kSchema) {
        json_object *parent = root.get();
        if (r.parent != nullptr) {
            if (!json_object_object_get_ex(root.get(), r.parent, &parent)) {
                parent = json_object_new_object();
                json_object_object_add(root.get(), r.parent, parent);
            }
        }
        // A member is added only when absent, so an existing member is never replaced.
        if (!json_object_object_get_ex(parent, r.key, nullptr)) {
            json_object_object_add(parent, r.key, Sample(r.type));
        }
    }
    return root;
}

// The rule's parent object inside root.
json_object *ParentOf(json_object *root, const Rule &r)
{
    // With no parent the rule's key lives in root itself.
    json_object *p = root;
    if (r.parent != nullptr) {
        json_object_object_get_ex(root, r.parent, &p);
    }
    return p;
}

class ServiceCfg : public ::testing::Test {
protected:
    // Clearing the library error state makes each HOLKCErrCodeGet check reflect only the calls of
    // the current case.
    void SetUp() override { HOLKCErrSet(0, nullptr, 0); }

    // Validates text written to a file of its own; the path is in path_.
    int ValidateText(const std::string &text)
    {
        // A new numbered file on every call lets Refused match the failure line of this validation
        // and not an earlier one.
        path_ = "/tmp/rule" + std::to_string(++files_) + ".cfg";
        hrxtest::WriteFile(path_, text);
        return VORNServiceCfgValidate(path_.c_str());
    }
    // The rule message was logged, followed by the check's verdict on path_.
    bool Refused(const std::string &message)
    {
        // All three must hold: the rule's own message, the failure line naming path_, and the JSON
        // error code.
        return hrxtest::Logged("servicecfg_validate.cpp", message) &&
               hrxtest::Logged("servicecfg_validate.cpp", "[" + path_ + "] CheckFromat failed") &&
               HOLKCErrCodeGet() == HOLKC_ERR_JSON;
    }
    std::string path_;
    int files_ = 0;
};

} // namespace

TEST_F(ServiceCfg, SchemaAcceptsCompleteMinimalAndExtendedFiles)
{
    Json complete = CompleteBase();
    // On failure the offending complete object is printed.
    EXPECT_EQ(ValidateText(Plain(complete.get())), 0) << Plain(complete.get());
    EXPECT_EQ(ValidateText(kMinimal), 0);
    // Unknown keys, a null optional member, an empty resource object and a
    // top-level "custom" of any type are no concern of the schema.
    EXPECT_EQ(
        ValidateText(
            R"({"auto_start":"no","init_job_map":{"upstart":["j"],"other":1},"display_name":null,
                             "required_resource":{},"custom":5,"extra":[]})"),
        0);
}

TEST_F(ServiceCfg, SchemaRefusesEachRuleBroken)
{
    // Each rule is broken in turn: wrong type, empty array for array rules, then missing and null.
    for (const Rule &r : kSchema) {
        SCOPED_TRACE(r.key);
        // A value of another type: a JSON boolean for a string, a string for
        // an array or an object.
        Json root = CompleteBase();
        // Adding over an existing key replaces its good sample. A boolean stands in for strings,
        // and a string for arrays and objects.
        json_object_object_add(ParentOf(root.get(), r), r.key,
                               r.type == json_type_string ? json_object_new_boolean(1)
                                                          : json_object_new_string("x"));
        EXPECT_EQ(ValidateText(Plain(root.get())), -1);
        EXPECT_TRUE(Refused("[" + std::string(r.key) + "] json type is not correct"));

        // A present array must hold something, optional or not.
        if (r.type == json_type_array) {
            root = CompleteBase();
            json_object_object_add(ParentOf(root.get(), r), r.key, json_object_new_array());
            EXPECT_EQ(ValidateText(Plain(root.get())), -1);
            EXPECT_TRUE(Refused("[" + std::string(r.key) + "] json array is empty"));
        }

        // Missing, or null: only the optional ones pass.
        for (bool null : {false, true}) {
            root = CompleteBase();
            if (null) {
                // Adding nullptr stores an explicit JSON null, which Plain prints as "key":null.
                // The expected results show null is treated like a missing key.
                json_object_object_add(ParentOf(root.get(), r), r.key, nullptr);
            } else {
                json_object_object_del(ParentOf(root.get(), r), r.key);
            }
            // Optional keys pass in both variants, required keys fail in both.
            EXPECT_EQ(ValidateText(Plain(root.get())), r.optional ? 0 : -1) << "null " << null;
            if (!r.optional) {
                EXPECT_TRUE(Refused("required key [" + std::string(r.key) + "] not exist"))
                    << "null " << null;
            }
        }
    }
}

TEST_F(ServiceCfg, SchemaRefusesBadParentsAndFiles)
{
    // Each text breaks one thing besides the per-rule breaks, paired with the message the
    // validator logs for it.
    struct Case {
        const char *text;
        const char *message; // the rule's message
    } cases[] = {
        // The members under it may all be missing, but it must be an object.
        {R"({"auto_start":"y","init_job_map":{"upstart":["j"]},"required_resource":"vol"})",
         "[required_resource] is not a json type object"},
        {R"({"auto_start":"y","init_job_map":{"upstart":["j"]},"required_resource":[1]})",
         "[required_resource] is not a json type object"},
        {R"({"auto_start":"y","init_job_map":{}})", "required key [upstart] not exist"},
        {R"({"auto_start":"y"})", "required key [init_job_map] not exist"},
        // A top level of another type has no name.
        {R"([{"auto_start":"y"}])", "[(null)] is not a json type object"},
        {R"("text")", "[(null)] is not a json type object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ValidateText(c.text), -1);
        EXPECT_TRUE(Refused(c.message));
    }

    // Text that does not parse gets the not-a-json-format message instead of a rule message, but
    // still sets HOLKC_ERR_JSON.
    for (const char *text : {"{", "", "auto_start=yes"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ValidateText(text), -1);
        EXPECT_TRUE(hrxtest::Logged("servicecfg_validate.cpp",
                                    "[" + path_ + "] is not a json format file."));
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_JSON);
    }

    // The error codes tell the failures apart: a missing file is NOENT, any other open failure
    // such as ENOTDIR is SYSTEM, and a null path is BAD_ARG.
    EXPECT_EQ(VORNServiceCfgValidate("/tmp/absent.cfg"), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_NOENT);
    EXPECT_EQ(VORNServiceCfgValidate("/etc/passwd/x.cfg"), -1); // ENOTDIR
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_SYSTEM);
    EXPECT_EQ(VORNServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_TRUE(hrxtest::Logged("servicecfg_validate.cpp", "Bad Parameters."));
}

TEST_F(ServiceCfg, PathsOfTheThreeLayers)
{
    // 4095 bytes is ample for every layer path used here.
    char path[4095];
    for (int type = 0; type < 3; ++type) {
        ASSERT_EQ(VORNServiceCfgConfigPathGet(type, "smb", path, sizeof path), 0);
        EXPECT_EQ(std::string(path), LayerPath(type, "smb"));
    }
    // Type numbers just below and just above the three layers are both refused.
    for (int type : {-1, 3}) {
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(VORNServiceCfgConfigPathGet(type, "smb", path, sizeof path), -1) << type;
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG) << type;
    }
    EXPECT_EQ(VORNServiceCfgConfigPathGet(0, nullptr, path, sizeof path), -1);
    EXPECT_EQ(VORNServiceCfgConfigPathGet(0, "smb", nullptr, 10), -1);
    EXPECT_EQ(VORNServiceCfgConfigPathGet(0, "smb", path, 0), -1);
    EXPECT_TRUE(
        hrxtest::Logged("servicecfg_config_path_get.cpp", "Invaild Argument (0 < cbPath)=[0]\n"));

    // A path that does not fit is no path of this service.
    char small[16];
    HOLKCErrSet(0, nullptr, 0);
    // "/usr/vorn/etc/vornservice.d/smb.cfg" is 35 characters, far beyond 16 bytes. The call fails
    // with TOO_LONG and leaves an empty string rather than a cut-off prefix.
    EXPECT_EQ(VORNServiceCfgConfigPathGet(0, "smb", small, sizeof small), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_TOO_LONG);
    EXPECT_STREQ(small, "");
}

TEST_F(ServiceCfg, NamesThatLeaveTheLayerDirectoriesAreRefused)
{
    // A valid service file one level up, and a place a write must not reach.
    MakeDirs(kBaseDir);
    // outside.cfg is a valid base file one directory above kBaseDir, which "../outside" would
    // reach if names were joined unchecked.
    hrxtest::WriteFile("/usr/vorn/etc/outside.cfg", kMinimal);
    Json obj = Parse(R"({"custom":["x"]})");
    List list = ListOf({"x"});
    char path[4095];
    // Every name contains a '/', and each entry point refuses each one. The read gives null, the
    // package test gives 0, and both writes give -1.
    for (const char *name : {"../outside", "a/b", "/tmp/evil", "../../../../tmp/evil", "/", "x/"}) {
        SCOPED_TRACE(name);
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(VORNServiceCfgConfigPathGet(0, name, path, sizeof path), -1);
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
        Json read(VORNServiceCfgRootObjectGet(name));
        EXPECT_EQ(read, nullptr);
        EXPECT_EQ(VORNServiceIsPackage(name), 0);
        EXPECT_EQ(VORNServiceCfgRootObjectSet(name, obj.get(), SERVICECFG_TYPE_RUNTIME), -1);
        EXPECT_EQ(VORNServiceCfgConfigInfoSet(name, SERVICECFG_INFO_CUSTOM, list.get()), -1);
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    }
    // None of the refused writes made a file or any layer directory.
    EXPECT_FALSE(hrxtest::Exists("/tmp/evil.cfg"));
    EXPECT_FALSE(hrxtest::Exists("/run/vornservice"));
    EXPECT_FALSE(hrxtest::Exists(kOverrideDir));
    EXPECT_TRUE(hrxtest::Logged("servicecfg_root_object_get.cpp",
                                "Fail to get config for service [../outside]"));

    // Names with dots are names; "", "." and ".." name files inside the
    // layer directory.
    for (const char *name : {"a..b", "", ".", ".."}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(VORNServiceCfgConfigPathGet(0, name, path, sizeof path), 0);
        EXPECT_EQ(std::string(path), kBaseDir + "/" + name + ".cfg");
        hrxtest::WriteFile(path, kMinimal);
        Json read(VORNServiceCfgRootObjectGet(name));
        EXPECT_NE(read, nullptr);
        // A custom write goes to the run-time layer and creates its directories.
        ASSERT_EQ(VORNServiceCfgConfigInfoSet(name, SERVICECFG_INFO_CUSTOM, list.get()), 0);
        EXPECT_TRUE(hrxtest::Exists("/run/vornservice/service/" + std::string(name) + ".cfg"));
    }
    // Neither "." nor ".." was resolved into a parent directory of the run-time layer.
    EXPECT_FALSE(hrxtest::Exists("/run/vornservice.cfg"));
    EXPECT_FALSE(hrxtest::Exists("/run/vornservice/service.cfg"));
}

TEST_F(ServiceCfg, MergedReadLaysRunTimeOverOverrideOverBase)
{
    // Key "a" is only in the base, "b" is also in the override, and "c" is in all three. Each key
    // must come from the highest layer that has it.
    Put(0, "svc",
        R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},"a":"base","b":"base","c":"base",
                     "required_resource":{"volume":["v"],"share":["s"],"custom":["c"]}})");
    Put(1, "svc", R"({"b":"override","c":"override","required_resource":{"volume":["o"]}})");
    Put(2, "svc", R"({"c":"run"})");
    Json merged(VORNServiceCfgRootObjectGet("svc"));
    ASSERT_NE(merged, nullptr);
    json_object *v = nullptr;
    for (auto [key, want] : {std::pair{"a", "base"}, {"b", "override"}, {"c", "run"}}) {
        ASSERT_TRUE(json_object_object_get_ex(merged.get(), key, &v)) << key;
        EXPECT_STREQ(json_object_get_string(v), want) << key;
    }
    // Whole members: the override's resource object hides the base's share
    // and custom.
    ASSERT_TRUE(json_object_object_get_ex(merged.get(), "required_resource", &v));
    // The merge works one level deep: a top-level member of a higher layer replaces the lower one
    // whole.
    EXPECT_EQ(Plain(v), R"({"volume":["o"]})");

    // One layer alone is that file's object.
    Json override(VORNServiceCfgRootObjectGetByType("svc", SERVICECFG_TYPE_OVERRIDE));
    // This override lacks auto_start and init_job_map yet comes back as read, so the base schema's
    // required keys are not demanded of it.
    EXPECT_EQ(Plain(override.get()),
              R"({"b":"override","c":"override","required_resource":{"volume":["o"]}})");

    // Only a base file: the merged object is the base object, and reading
    // the missing layers makes no file.
    Put(0, "solo", kMinimal);
    Json solo(VORNServiceCfgRootObjectGet("solo"));
    EXPECT_EQ(Plain(solo.get()), kMinimal);
    EXPECT_FALSE(hrxtest::Exists(LayerPath(1, "solo")));
    EXPECT_FALSE(hrxtest::Exists(LayerPath(2, "solo")));

    // Merge leaves anything that is no object alone.
    Json str(json_object_new_string("x"));
    // Each call has a string or null on one side; none of them changes either argument.
    VORNServiceCfgObjectMerge(str.get(), solo.get());
    VORNServiceCfgObjectMerge(solo.get(), str.get());
    VORNServiceCfgObjectMerge(nullptr, solo.get());
    EXPECT_EQ(Plain(solo.get()), kMinimal);
    EXPECT_STREQ(json_object_get_string(str.get()), "x");
}

TEST_F(ServiceCfg, LayerFilesThatHoldNoObject)
{
    struct Case {
        int type;
        const char *text;
        bool removed;
    } cases[] = {
        {1, "[1,2]", true}, {2, R"("run")", true},
        {2, "5\n", true},   {1, "{", false}, // does not parse: kept, read as empty
        {2, "", false},
    };
    // Valid JSON that is not an object gets its layer file removed with a log line. Text that does
    // not parse, or an empty file, is kept, and the merge goes on without it.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string name = "svc" + std::to_string(++n);
        Put(0, name, kMinimal);
        Put(c.type, name, c.text);
        Json merged(VORNServiceCfgRootObjectGet(name.c_str()));
        // In every case the merged result is just the base object.
        EXPECT_EQ(Plain(merged.get()), kMinimal);
        EXPECT_EQ(hrxtest::Exists(LayerPath(c.type, name)), !c.removed);
        const std::string message = "Incorrect object format on service [" + name + "] type [" +
                                    std::to_string(c.type) + "] config, remove file [" +
                                    LayerPath(c.type, name) + "]";
        EXPECT_EQ(hrxtest::Logged("servicecfg_root_object_get.cpp", message), c.removed);
    }
}

TEST_F(ServiceCfg, BaseLayerMustExistBeAnObjectAndValid)
{
    MakeDirs(kBaseDir);
    // A directory named like a base file is reported the same way as a missing base file.
    ASSERT_EQ(mkdir((kBaseDir + "/dir.cfg").c_str(), 0755), 0);
    Put(0, "array", R"([{"auto_start":"yes"}])");
    Put(0, "noauto", R"({"init_job_map":{"upstart":["j"]}})");
    Put(0, "broken", "{");
    struct Case {
        const char *name;
        std::string message;
    } cases[] = {
        {"absent", "service config for service [absent] is not exist"},
        {"dir", "service config for service [dir] is not exist"},
        {"array", "Incorrect object format on service [array]"},
        {"noauto", "Failed to validate service file [" + LayerPath(0, "noauto") + "]"},
        {"broken", "Failed to validate service file [" + LayerPath(0, "broken") + "]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The override file lets each case check that a base failure leaves the other layers
        // alone.
        Put(1, c.name, R"({"a":"b"})");
        Json base(VORNServiceCfgRootObjectGetByType(c.name, SERVICECFG_TYPE_BASE));
        EXPECT_EQ(base, nullptr);
        Json merged(VORNServiceCfgRootObjectGet(c.name));
        EXPECT_EQ(merged, nullptr);
        EXPECT_TRUE(hrxtest::Logged("servicecfg_root_object_get.cpp", c.message));
        EXPECT_TRUE(hrxtest::Exists(LayerPath(1, c.name))); // the other layers stay as they are
    }
    // The validator's own messages are logged too when a base file fails.
    EXPECT_TRUE(hrxtest::Logged("servicecfg_validate.cpp", "required key [auto_start] not exist"));
    EXPECT_TRUE(hrxtest::Logged("servicecfg_validate.cpp",
                                "[" + LayerPath(0, "broken") + "] is not a json format file."));

    Json none(VORNServiceCfgRootObjectGet(nullptr));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
}

TEST_F(ServiceCfg, WriteMakesDirectoriesAndReplacesTheFile)
{
    // 0755 with umask 077 would become 0700, so exact 0755 and 0644 results show the modes are not
    // left to the umask.
    umask(077); // the modes below are exact all the same
    ASSERT_FALSE(hrxtest::Exists("/run/vornservice"));
    Json first = Parse(R"({"custom":["a"],"n":1})");
    // Neither /run/vornservice nor its service subdirectory exists yet; both levels are created.
    ASSERT_EQ(VORNServiceCfgRootObjectSet("svc", first.get(), SERVICECFG_TYPE_RUNTIME), 0);
    for (const char *dir : {"/run/vornservice", "/run/vornservice/service"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir, &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
        EXPECT_EQ(st.st_uid, 0u) << dir;
        EXPECT_EQ(st.st_gid, 0u) << dir;
    }
    const std::string path = LayerPath(2, "svc");
    EXPECT_EQ(PlainFile(path), R"({"custom":["a"],"n":1})");
    // Pretty printed, one member a line.
    EXPECT_NE(hrxtest::ReadFile(path).find('\n'), std::string::npos);

    Json second = Parse(R"({"custom":[]})");
    // This call takes a path instead of a service name and layer.
    ASSERT_EQ(VORNServiceCfgObjectFileWrite(path.c_str(), second.get()), 0);
    EXPECT_EQ(PlainFile(path), R"({"custom":[]})");
    struct stat st {};
    // lstat reports a link as a link, so S_ISREG shows a regular file sits at the path.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Entries(kRuntimeDir), std::vector<std::string>{"svc.cfg"}); // no temporary file left

    // A link at the target's name is replaced, not written through.
    hrxtest::WriteFile("/tmp/victim", "keep");
    ASSERT_EQ(symlink("/tmp/victim", (kRuntimeDir + "/link.cfg").c_str()), 0);
    ASSERT_EQ(VORNServiceCfgRootObjectSet("link", first.get(), SERVICECFG_TYPE_RUNTIME), 0);
    // The link's target kept its content, so the write did not go through the link.
    EXPECT_EQ(hrxtest::ReadFile("/tmp/victim"), "keep");
    ASSERT_EQ(lstat((kRuntimeDir + "/link.cfg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    EXPECT_EQ(VORNServiceCfgObjectFileWrite(nullptr, first.get()), -1);
    EXPECT_EQ(VORNServiceCfgObjectFileWrite(path.c_str(), nullptr), -1);
    EXPECT_TRUE(
        hrxtest::Logged("servicecfg_root_object_set.cpp", "Invaild Argument (NULL != pObj)=[0]\n"));
    // 2 is the run-time layer type.
    EXPECT_EQ(VORNServiceCfgRootObjectSet("svc", nullptr, 2), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    // The refused calls left the last good content in place.
    EXPECT_EQ(PlainFile(path), R"({"custom":[]})");
}

TEST_F(ServiceCfg, FailedWriteKeepsTheOldFile)
{
    const std::string path = LayerPath(2, "svc");
    const std::string old = R"({"custom":["old"]})";
    // A new text too big for the small file system below.
    Json big(json_object_new_object());
    // 256 KiB of padding cannot fit on the 128 KiB file system mounted in each case.
    json_object_object_add(big.get(), "pad",
                           json_object_new_string(std::string(256 * 1024, 'x').c_str()));
    Json small = Parse(R"({"custom":["new"]})");

    // Each failure hits a different step of the write: creating the temporary file (OPEN), writing
    // it (WRITE) and putting it at the target name (RENAME).
    struct Case {
        const char *what;
        json_object *obj;
        int code;
        std::vector<std::string> entries; // of the directory afterwards
    } cases[] = {
        {"read-only file system", small.get(), HOLKC_ERR_OPEN, {"svc.cfg"}},
        {"file system full", big.get(), HOLKC_ERR_WRITE, {"fill", "svc.cfg"}},
        {"a directory at the target", small.get(), HOLKC_ERR_RENAME, {"svc.cfg"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MakeDirs(kRuntimeDir);
        // A fresh tmpfs per case, unmounted at the end, keeps one case's files out of the next.
        // The directory is made first because a mount point must exist.
        ASSERT_TRUE(storagetest::MountTmpfs(kRuntimeDir, "size=128k"));
        if (c.code == HOLKC_ERR_RENAME) {
            // A directory at the target name makes the last step fail. Its "inside" file shows
            // that it is left as it was.
            MakeDirs(path);
            hrxtest::WriteFile(path + "/inside", old);
        } else {
            hrxtest::WriteFile(path, old);
        }
        if (c.code == HOLKC_ERR_OPEN) {
            ASSERT_EQ(
                mount("hrxtest", kRuntimeDir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        if (c.code == HOLKC_ERR_WRITE) {
            // Leave a few KiB: the temporary file is made, its text does not fit.
            constexpr size_t kAllButAFewKiB = 112 * 1024;
            hrxtest::WriteFile(kRuntimeDir + "/fill", std::string(kAllButAFewKiB, 'f'));
        }
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(VORNServiceCfgRootObjectSet("svc", c.obj, SERVICECFG_TYPE_RUNTIME), -1);
        EXPECT_EQ(HOLKCErrCodeGet(), c.code);
        EXPECT_EQ(hrxtest::ReadFile(c.code == HOLKC_ERR_RENAME ? path + "/inside" : path), old);
        // The listing shows no temporary file is left after any failure; "fill" remains only in
        // the full-disk case.
        EXPECT_EQ(Entries(kRuntimeDir), c.entries);
        ASSERT_EQ(umount(kRuntimeDir.c_str()), 0);
    }
}

TEST_F(ServiceCfg, StringValueOfTheMergedObject)
{
    Put(0, "svc",
        R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},"name":"base","num":5,"nul":null,
                     "long":"abcdef"})");
    Put(1, "svc", R"({"name":"override"})");
    // result is 1 for a string, even a cut one; 0 when the key is absent or null; and -1 for any
    // other type, with HOLKC_ERR_JSON. For example, size 4 gives "abc", three characters plus the
    // terminator.
    struct Case {
        const char *key;
        int size;
        int result;
        const char *value;
    } cases[] = {
        {"name", 32, 1, "override"}, {"long", 4, 1, "abc"}, // cut to the buffer
        {"long", 7, 1, "abcdef"},    {"absent", 32, 0, ""},        {"nul", 32, 0, ""},
        {"num", 32, -1, ""},         {"init_job_map", 32, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        HOLKCErrSet(0, nullptr, 0);
        // Zeroed, so that an expected "" holds where the callee writes nothing.
        char buf[32] = {};
        EXPECT_EQ(VORNServiceCfgStringValueGet("svc", c.key, buf, c.size), c.result);
        EXPECT_STREQ(buf, c.value);
        EXPECT_EQ(HOLKCErrCodeGet(), c.result < 0 ? HOLKC_ERR_JSON : 0);
    }
    char buf[8];
    EXPECT_EQ(VORNServiceCfgStringValueGet("svc", nullptr, buf, 8), -1);
    EXPECT_EQ(VORNServiceCfgStringValueGet("svc", "name", buf, 0), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    // A service with no base file gives -1.
    EXPECT_EQ(VORNServiceCfgStringValueGet("absent", "name", buf, 8), -1);
}

TEST_F(ServiceCfg, EnumerationQuarantinesInvalidBaseFiles)
{
    // 251 characters plus ".cfg" is 255.
    const std::string longName(251, 'l'); // the longest name a ".cfg" file can carry
    Put(0, "a", kMinimal);
    // This base file is refused only because auto_start is a boolean.
    Put(0, "b", R"({"auto_start":true,"init_job_map":{"upstart":["j"]}})");
    Put(0, "d", "not json");
    Put(0, longName, kMinimal);
    hrxtest::WriteFile(kBaseDir + "/c.txt", kMinimal);
    hrxtest::WriteFile(kBaseDir + "/e.cfg.bak", kMinimal);
    hrxtest::WriteFile(kBaseDir + "/.cfg", kMinimal); // the service ""
    hrxtest::WriteFile(kBaseDir + "/..cfg", "[]");    // the service ".", invalid
    ASSERT_EQ(mkdir((kBaseDir + "/sub.cfg").c_str(), 0755), 0);

    // The list starts with "first" to show that enumeration appends and keeps existing items. The
    // raw pointer is handed over because the call may replace it, and it is owned again
    // afterwards.
    List paths = ListOf({"first"});
    STR_LIST *l = paths.release();
    ASSERT_EQ(VORNServiceCfgEnum(&l), 0);
    paths.reset(l);
    std::vector<std::string> got = Items(paths.get());
    ASSERT_FALSE(got.empty());
    // "first" stays in front; the rest come in readdir order, so only they are sorted.
    std::sort(got.begin() + 1, got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"first", LayerPath(0, ""), LayerPath(0, "a"),
                                             LayerPath(0, longName)}));

    EXPECT_EQ(Entries(kBaseDir + "/error"), (std::vector<std::string>{"..cfg", "b.cfg", "d.cfg"}));
    // The three invalid files went to "error"; the non-".cfg" names and the directory sub.cfg stay
    // in place. Each of the three moves tries to create "error": the first succeeds and the later
    // two log EEXIST, hence 2.
    EXPECT_EQ(Entries(kBaseDir), (std::vector<std::string>{".cfg", "a.cfg", "c.txt", "e.cfg.bak",
                                                           "error", longName + ".cfg", "sub.cfg"}));
    // The later moves find the directory made by the first.
    EXPECT_EQ(storagetest::LoggedContaining("Failed to mkdir [" + kBaseDir +
                                            "/error] errno=17/File exists")
                  .size(),
              2u);

    // A file that cannot be moved stays and the walk goes on.
    Put(0, "f", "[]");
    hrxtest::RemoveAll(kBaseDir + "/error");
    // A regular file at "error" makes the move target "error/f.cfg" fail with ENOTDIR.
    hrxtest::WriteFile(kBaseDir + "/error", ""); // a file where the directory should be
    List names = ListOf();
    l = names.release();
    // Names come without directory or suffix, so ".cfg" gives "". The invalid "f" is left out of
    // the names even though it stays on disk.
    ASSERT_EQ(VORNServiceEnum(&l), 0);
    names.reset(l);
    got = Items(names.get());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"", "a", longName}));
    EXPECT_TRUE(hrxtest::Exists(LayerPath(0, "f")));
    EXPECT_TRUE(hrxtest::Logged("servicecfg_enum.cpp",
                                "Failed to move file [" + LayerPath(0, "f") + "] to [" + kBaseDir +
                                    "/error/f.cfg] errno=20/Not a directory"));

    EXPECT_EQ(VORNServiceCfgEnum(nullptr), -1);
    EXPECT_EQ(VORNServiceEnum(nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    hrxtest::RemoveAll(kBaseDir);
    // Once the base directory is gone, enumeration fails.
    EXPECT_EQ(VORNServiceEnum(&l), -1);
}

// Only the exact string "yes" counts: another case, a trailing space, a boolean or a missing key
// all give 0.
TEST_F(ServiceCfg, PackageTest)
{
    struct Case {
        const char *value; // JSON text of is_package, null: absent
        int result;
    } cases[] = {
        {R"("yes")", 1}, {R"("Yes")", 0}, {R"("yes ")", 0},
        {R"("no")", 0},  {"true", 0},     {nullptr, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The case index identifies the case, because value may be null.
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        const std::string name = "svc" + std::to_string(++n);
        std::string text = R"({"auto_start":"yes","init_job_map":{"upstart":["j"]})";
        if (c.value != nullptr) {
            text += R"(,"is_package":)" + std::string(c.value);
        }
        Put(0, name, text + "}");
        EXPECT_EQ(VORNServiceIsPackage(name.c_str()), c.result) << text;
    }
    // The merged view decides.
    Put(1, "svc4", R"({"is_package":"yes"})");
    EXPECT_EQ(VORNServiceIsPackage("svc4"), 1);
    // An unknown service is reported as 0, not as an error.
    EXPECT_EQ(VORNServiceIsPackage("absent"), 0);
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORNServiceIsPackage(nullptr), 0);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_TRUE(hrxtest::Logged("service_is_package.cpp",
                                "Invaild Argument (((void *)0) != szService)=[0]\n"));
}

TEST_F(ServiceCfg, InformationReadsTheMergedArrays)
{
    // The table ends at the first row whose szKey is null.
    const SERVICECFG_INFO_TYPE *row = VORNServiceCfgInfoTableGet();
    std::vector<std::string> keys;
    for (; row->szKey != nullptr; ++row) {
        keys.emplace_back(row->szKey);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"volume", "share", "custom", "upstart", "sysv",
                                              "required_vornservice", "conflict_vornservice",
                                              "firewall_section_map", "request_service"}));

    // The top-level "custom" holds a duplicate and a number, to show how list reads treat them.
    Put(0, "svc", R"({"auto_start":"yes","init_job_map":{"upstart":["j1","j2"],"sysv":["s"]},
                     "required_resource":{"custom":["rc"]},"custom":["a","a","b",5],
                     "request_service":["r"]})");
    // before is the list passed in and after is what it must hold: existing items kept, and each
    // array string appended only if not already present, with non-strings skipped. For custom, "b"
    // is already there, so only "a" is added. A missing key or parent leaves the list as it was,
    // with result 0.
    struct Case {
        int type;
        std::vector<std::string> before, after;
    } cases[] = {
        {SERVICECFG_INFO_CUSTOM, {"b"}, {"b", "a"}}, // top-level custom, each string once
        {SERVICECFG_INFO_UPSTART, {}, {"j1", "j2"}},
        {SERVICECFG_INFO_SYSV, {"x"}, {"x", "s"}},
        {SERVICECFG_INFO_REQUEST_SERVICE, {}, {"r"}},
        {SERVICECFG_INFO_VOLUME, {"x"}, {"x"}},     // required_resource without volume
        {SERVICECFG_INFO_CONFLICT_SERVICE, {}, {}}, // absent
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        List list = ListOf(c.before);
        STR_LIST *l = list.release();
        // The list is passed by address because the call may replace it.
        EXPECT_EQ(VORNServiceCfgConfigInfoGet("svc", c.type, &l), 0);
        list.reset(l);
        EXPECT_EQ(Items(list.get()), c.after);
    }
    // No required_resource at all.
    Put(0, "bare", kMinimal);
    List list = ListOf({"x"});
    STR_LIST *l = list.release();
    EXPECT_EQ(VORNServiceCfgConfigInfoGet("bare", SERVICECFG_INFO_SHARE, &l), 0);
    list.reset(l);
    EXPECT_EQ(Items(list.get()), std::vector<std::string>{"x"});

    // Refusals: combined or unknown types, a parent that is no object.
    Put(1, "svc", R"({"required_resource":"none"})");
    // 3, 0 and 0x200 are refused as arguments. VOLUME is a valid type that fails on the string
    // parent instead, hence JSON.
    for (int type : {3, 0, 0x200, static_cast<int>(SERVICECFG_INFO_VOLUME)}) {
        HOLKCErrSet(0, nullptr, 0);
        l = list.release();
        EXPECT_EQ(VORNServiceCfgConfigInfoGet("svc", type, &l), -1) << type;
        list.reset(l);
        EXPECT_EQ(HOLKCErrCodeGet(),
                  type == SERVICECFG_INFO_VOLUME ? HOLKC_ERR_JSON : HOLKC_ERR_BAD_ARG)
            << type;
    }
    l = list.release();
    EXPECT_EQ(VORNServiceCfgConfigInfoGet("absent", SERVICECFG_INFO_CUSTOM, &l), -1);
    EXPECT_EQ(VORNServiceCfgConfigInfoGet(nullptr, SERVICECFG_INFO_CUSTOM, &l), -1);
    list.reset(l);
    EXPECT_EQ(VORNServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, nullptr), -1);
    // All the refusals left the list as it was.
    EXPECT_EQ(Items(list.get()), std::vector<std::string>{"x"});
}

TEST_F(ServiceCfg, ListFromArrayAppendsNewStrings)
{
    // The array mixes a duplicate, an item already in the list, a number and a null with new
    // strings.
    Json obj = Parse(R"({"arr":["a","a","b",5,null,"c"],"str":"a","obj":{}})");
    List list = ListOf({"b"});
    STR_LIST *l = list.release();
    // The call returns 3 and the list ends as b, a, c: the second "a", the present "b", 5 and null
    // add nothing.
    EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.get(), "arr", &l), 3);
    // A member that is not an array, or a missing member, gives 0 and leaves the list unchanged.
    EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.get(), "str", &l), 0); // not an array
    EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.get(), "missing", &l), 0);
    list.reset(l);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(VORNServiceCfgListGetFromArray(nullptr, "arr", &l), -1);
    EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.get(), nullptr, &l), -1);
    EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.get(), "arr", nullptr), -1);
    STR_LIST *none = nullptr;
    // A pointer to a null list is refused like a null pointer.
    EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.get(), "arr", &none), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);

    // Many strings: the list grows and moves, the caller's pointer follows.
    Json many(json_object_new_object());
    json_object *arr = json_object_new_array();
    // 200 strings make the list grow. l carries back whatever pointer the call ends with.
    for (int i = 0; i < 200; ++i) {
        json_object_array_add(arr, json_object_new_string(("item-" + std::to_string(i)).c_str()));
    }
    json_object_object_add(many.get(), "arr", arr);
    List grown = ListOf();
    l = grown.release();
    EXPECT_EQ(VORNServiceCfgListGetFromArray(many.get(), "arr", &l), 200);
    grown.reset(l);
    EXPECT_EQ(Items(grown.get()).back(), "item-199");
}

TEST_F(ServiceCfg, InformationWritesItsOwnLayer)
{
    // Every service in this test starts from this base; only the layer a write targets should
    // change.
    const std::string base = R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},
                                 "required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},"custom":["x"]})";
    Put(0, "svc", base);

    // Custom goes to the run-time layer, its directory made; the other
    // layers stay untouched.
    Put(1, "svc", R"({"display_name":"o"})");
    const std::string overrideText = hrxtest::ReadFile(LayerPath(1, "svc"));
    List values = ListOf({"y", "y", "z"});
    // The written file keeps the values as given, duplicates included; only the read drops them.
    ASSERT_EQ(VORNServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, values.get()), 0);
    EXPECT_EQ(PlainFile(LayerPath(2, "svc")), R"({"custom":["y","y","z"]})"); // duplicates stay
    EXPECT_EQ(hrxtest::ReadFile(LayerPath(0, "svc")), base);
    EXPECT_EQ(hrxtest::ReadFile(LayerPath(1, "svc")), overrideText);
    List read = ListOf();
    STR_LIST *l = read.release();
    ASSERT_EQ(VORNServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, &l), 0);
    read.reset(l);
    EXPECT_EQ(Items(read.get()), (std::vector<std::string>{"y", "z"}));

    // NULL or an empty list removes the array; the file is still written.
    ASSERT_EQ(VORNServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, nullptr), 0);
    // "{}" shows that only the custom member was taken out of the run-time file.
    EXPECT_EQ(PlainFile(LayerPath(2, "svc")), "{}");

    // Volume: the override's required_resource holds only what was written
    // and hides the base's share and custom.
    Put(0, "vol", base);
    // A volume write goes to the override layer, not the run-time layer.
    values = ListOf({"v1"});
    ASSERT_EQ(VORNServiceCfgConfigInfoSet("vol", SERVICECFG_INFO_VOLUME, values.get()), 0);
    EXPECT_EQ(PlainFile(LayerPath(1, "vol")), R"({"required_resource":{"volume":["v1"]}})");
    read = ListOf();
    l = read.release();
    // The override's required_resource replaces the base's whole member, so share reads as empty.
    ASSERT_EQ(VORNServiceCfgConfigInfoGet("vol", SERVICECFG_INFO_SHARE, &l), 0);
    read.reset(l);
    EXPECT_EQ(Items(read.get()), std::vector<std::string>{});
    values = ListOf();
    ASSERT_EQ(VORNServiceCfgConfigInfoSet("vol", SERVICECFG_INFO_VOLUME, values.get()), 0);
    // An empty list removes only the volume array, leaving required_resource as an empty object.
    EXPECT_EQ(PlainFile(LayerPath(1, "vol")), R"({"required_resource":{}})");

    // A parent member that is no object is replaced; other members stay.
    Put(0, "job", base);
    Put(1, "job", R"({"init_job_map":"none","keep":1})");
    values = ListOf({"u"});
    ASSERT_EQ(VORNServiceCfgConfigInfoSet("job", SERVICECFG_INFO_UPSTART, values.get()), 0);
    // The string "none" is replaced by an object at the end of the member order; "keep" stays
    // ahead of it.
    EXPECT_EQ(PlainFile(LayerPath(1, "job")), R"({"keep":1,"init_job_map":{"upstart":["u"]}})");

    // Refusals.
    for (int type : {3, 0, 0x200}) {
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(VORNServiceCfgConfigInfoSet("svc", type, values.get()), -1) << type;
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG) << type;
    }
    EXPECT_EQ(VORNServiceCfgConfigInfoSet(nullptr, SERVICECFG_INFO_CUSTOM, values.get()), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    // A layer file that holds no object is removed by the read and the
    // change is not made.
    Put(1, "arr", "[1]");
    // The override holds an array, not an object. Reading it removes the file, and the volume
    // write fails.
    EXPECT_EQ(VORNServiceCfgConfigInfoSet("arr", SERVICECFG_INFO_VOLUME, values.get()), -1);
    EXPECT_TRUE(hrxtest::Logged("servicecfg_config_info_set.cpp",
                                "Failed to get json object for set service config info"));
    EXPECT_FALSE(hrxtest::Exists(LayerPath(1, "arr")));
}
