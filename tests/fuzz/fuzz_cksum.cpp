// Checksum lists ("checksum.vorn") of arbitrary text, verified against a
// small directory (a file, an empty file, a link, a FIFO, a subdirectory)
// with the simulated appliance's "/usr/bin/cksum -o 3". Properties: a list
// that holds in strict mode holds in the lenient one; a list never holds
// when it names the file that lies beside the directory ("../secret" or any
// other way out); a sample is taken inside the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "bootimage/updater_cksum.h"

namespace {

constexpr char kFile[] = "hello, checksum list\n";

std::string Pkg()
{
    return hrxfuzz::WorkDir() + "/pkg";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hrxfuzz::RequireSandbox();
    const std::string work = hrxfuzz::WorkDir();
    const std::string pkg = Pkg();
    if (mkdir(pkg.c_str(), 0755) != 0 || mkdir((pkg + "/sub").c_str(), 0755) != 0 ||
        mkfifo((pkg + "/f").c_str(), 0644) != 0 || symlink("a", (pkg + "/l").c_str()) != 0)
        hrxfuzz::Fail("fixture directory", pkg);
    hrxfuzz::WriteFile(pkg + "/a", kFile);
    hrxfuzz::WriteFile(pkg + "/e", "");
    hrxfuzz::WriteFile(pkg + "/sub/b", kFile);
    // The one file a list must never vouch for.
    hrxfuzz::WriteFile(work + "/secret", kFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string list(reinterpret_cast<const char *>(data), size);
    const std::string pkg = Pkg();
    hrxfuzz::WriteFile(pkg + "/checksum.vorn", list);

    const int lenient = VORNCksumListVerify(pkg.c_str(), 0);
    const int strict = VORNCksumListVerify(pkg.c_str(), 1);
    const int dir = VORNCksumDirVerify(pkg.c_str());
    const std::string results = std::to_string(lenient) + " " + std::to_string(strict) + " " +
                                std::to_string(dir) + ": " + list;
    HRX_FUZZ_CHECK(strict != 0 || lenient == 0, results);
    if (lenient == 0)
        HRX_FUZZ_CHECK(list.find("secret") == std::string::npos, results);
    HRX_FUZZ_CHECK(dir == lenient, results);

    // The first four bytes as a stored offset+size field.
    int offset = 0;
    if (size >= 4)
        std::memcpy(&offset, data, sizeof offset);
    const int asked = offset;
    int sum = -1, fileSize = -1;
    if (VORNCksumSampleGet((pkg + "/a").c_str(), &offset, &sum, &fileSize) == 0) {
        const int n = static_cast<int>(sizeof kFile - 1);
        HRX_FUZZ_CHECK(fileSize == n, "size");
        HRX_FUZZ_CHECK(offset >= 0 && offset + 4 <= n, std::to_string(asked));
        int want = 0;
        for (int i = 0; i < 4; ++i)
            want += static_cast<unsigned char>(kFile[offset + i]);
        HRX_FUZZ_CHECK(sum == want, std::to_string(asked));
    }
    return 0;
}
