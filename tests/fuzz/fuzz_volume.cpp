// The volume-path grammar on arbitrary paths. Properties: a volume path has
// exactly one known type; a volume root is a terminated text of the buffer,
// begins with "/volume" and is of a known type.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "vorn/volume.h"

namespace {

bool KnownType(int32_t t)
{
    return t == VOLUME_TYPE_INTERNAL || t == VOLUME_TYPE_X || t == VOLUME_TYPE_USB ||
           t == VOLUME_TYPE_SATA || t == VOLUME_TYPE_GLUSTER;
}

} // namespace

HRX_FUZZ_SANDBOX_ONLY()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

    VOLUME_PATH_INFO info{-7, -7};
    const int parsed = VORNVolumePathParse(path.c_str(), &info);
    HRX_FUZZ_CHECK(parsed == 0 || parsed == 1, path);
    if (parsed == 1) {
        HRX_FUZZ_CHECK(KnownType(info.type), path);
        HRX_FUZZ_CHECK(path.starts_with("/volume"), path);
    } else {
        HRX_FUZZ_CHECK(info.number == -7 && info.type == -7, path);
    }

    VOLUME_ROOT_INFO root;
    std::memset(&root, 'x', sizeof root);
    const int got = VORNVolumePathRootGet(path.c_str(), &root);
    HRX_FUZZ_CHECK(got == 0 || got == -1, path);
    if (got == 0) {
        HRX_FUZZ_CHECK(std::memchr(root.szRoot, 0, sizeof root.szRoot) != nullptr, path);
        HRX_FUZZ_CHECK(std::string(root.szRoot).starts_with("/volume"), path);
        HRX_FUZZ_CHECK(KnownType(root.type), path);
    }
    return 0;
}
