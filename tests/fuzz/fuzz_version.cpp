// The version records of the installed system (vorninfo.conf and VERSION
// below a root directory) and of an update package (its VERSION) from
// arbitrary files. Properties: a record that is accepted is valid (build
// number not 0, combined version above 99 and equal to major * 100 + minor
// % 100) and its texts are terminated inside their fields and equal to what
// the key reader gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "holkc/keyvalue.h"
#include "updater_version.h"

namespace {

template <size_t N> void CheckText(const char (&field)[N], const std::string &file, const char *key)
{
    HRX_FUZZ_CHECK(std::memchr(field, 0, N) != nullptr, key);
    char buf[N];
    int r = HOLKCFileGetKeyValue(file.c_str(), key, buf, N, 0);
    if (r > 0)
        HRX_FUZZ_CHECK(std::strcmp(buf, field) == 0, key);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hrxfuzz::RequireSandbox();
    const std::string &root = hrxfuzz::WorkDir();
    mkdir((root + "/etc.defaults").c_str(), 0755);
    mkdir((root + "/patch").c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const std::string root = hrxfuzz::WorkDir();
    const std::string infoFile = root + "/etc.defaults/vorninfo.conf";
    const std::string sysFile = root + "/etc.defaults/VERSION";
    const std::string patchFile = root + "/patch/VERSION";
    hrxfuzz::WriteFile(infoFile, fdp.ConsumeRandomLengthString(1024));
    hrxfuzz::WriteFile(sysFile, fdp.ConsumeRandomLengthString(2048));
    hrxfuzz::WriteFile(patchFile, fdp.ConsumeRemainingBytesAsString());

    UPDTSysInfo sys;
    std::memset(&sys, 0x5a, sizeof sys);
    int err = 0;
    if (UPDTGetSysInfo(root.c_str(), &sys, &err) == 0) {
        HRX_FUZZ_CHECK(sys.buildnumber != 0 && sys.version > 99, "system record");
        HRX_FUZZ_CHECK(sys.version == sys.major * 100 + sys.minor % 100, "system version");
        CheckText(sys.unique, infoFile, "unique");
        CheckText(sys.productversion, sysFile, "productversion");
        HRX_FUZZ_CHECK(std::memchr(sys.os_name, 0, sizeof sys.os_name) != nullptr, "os_name");
    } else {
        HRX_FUZZ_CHECK(err == 6 || err == 8, "system error number");
    }

    UPDTPatchInfo patch;
    std::memset(&patch, 0x5a, sizeof patch);
    err = 0;
    if (UPDTGetPatchInfo((root + "/patch").c_str(), &patch, &err) == 0) {
        HRX_FUZZ_CHECK(patch.buildnumber != 0 && patch.version > 99, "patch record");
        HRX_FUZZ_CHECK(patch.version == patch.major * 100 + patch.minor % 100, "patch version");
        CheckText(patch.unique, patchFile, "unique");
        CheckText(patch.productversion, patchFile, "productversion");
    } else {
        HRX_FUZZ_CHECK(err == 7 || err == 9, "patch error number");
    }
    return 0;
}
