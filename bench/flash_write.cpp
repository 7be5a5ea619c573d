// Whole-run timing of the flash write path: a 16 MiB image written into the
// simulated zImage partition by UPDTDoPatch (place, unlock, erase in 512 KiB
// ranges, copy through 16 KiB, read back in 8 KiB, directory entry, progress
// file after every step) and by flashcp (mtd-utils: erase, write, verify) on
// the same device, in the same run. Runs inside the simulated appliance with
// a flash whose zImage partition holds at least 16 MiB; see bench/README.md.
//
//   bench_flash_write [ROUNDS]     (default 3; the best time of each is shown)
#include <sys/ioctl.h>
#include <unistd.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "holkc/proc.h"
#include "updater_flash_plan.h"
#include "updater_flash_write.h"
#include "updater_state.h"
#include "vorn/mtd.h"

namespace {

constexpr uint32_t kImageSize = 16u << 20;
constexpr int kZImageRow = 1;
constexpr char kDevice[] = "/dev/mtd1";
constexpr char kFlashcp[] = "/usr/sbin/flashcp";

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool WriteImage(const std::string &path)
{
    std::vector<unsigned char> image(kImageSize);
    uint32_t x = 12345;
    for (unsigned char &b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    FILE *f = std::fopen(path.c_str(), "wbx");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char dir[] = "/tmp/flashbench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", dir);
    const std::string image = std::string(dir) + "/zImage";
    if (!WriteImage(image)) {
        std::fprintf(stderr, "cannot write %s\n", image.c_str());
        return 1;
    }

    UPDTFillPatchTables(0);
    int bytes = 0;
    const int n = VORNMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes);
    std::vector<FIS_DIR_ENTRY> list(n > 0 ? static_cast<size_t>(n) : 0);
    if (n <= 0 || VORNMTDGetPartitionInfo(gszDevMtdPartition, list.data(), bytes, &bytes) != n) {
        std::fprintf(stderr, "no flash directory on %s (run in hrx-sandbox --flash ...)\n",
                     gszDevMtdPartition);
        return 1;
    }
    const int idx = GetIdxByName("zImage", list.data(), n);
    if (idx < 0 || list[static_cast<size_t>(idx)].size < kImageSize) {
        std::fprintf(stderr, "the zImage partition must hold %u bytes (see bench/README.md)\n",
                     kImageSize);
        return 1;
    }
    for (int i = 0; i < gPatchCount; ++i)
        gPatchTable[i].fneedupdate = 0;
    UPDTPatchEntry &row = gPatchTable[kZImageRow];
    row.start = list[static_cast<size_t>(idx)].flash_base;
    row.size = list[static_cast<size_t>(idx)].size;
    row.datalen = kImageSize;
    row.fneedupdate = 1;

    double best[2] = {1e9, 1e9};
    for (int r = 0; r < rounds; ++r) {
        gProgressTotal = gProgressDone = gEraseWorkDone = 0;
        auto t = std::chrono::steady_clock::now();
        if (UPDTDoPatch(list.data(), n) != 0) {
            std::fprintf(stderr, "UPDTDoPatch failed\n");
            return 1;
        }
        best[0] = std::min(best[0], Seconds(t));
        // UPDTDoPatch left the partition unlocked, which flashcp needs.
        t = std::chrono::steady_clock::now();
        int rc = HOLKCProcExecl(kFlashcp, 0, image.c_str(), kDevice, nullptr);
        if (rc != 0) {
            std::fprintf(stderr, "flashcp failed (%d)\n", rc);
            return 1;
        }
        best[1] = std::min(best[1], Seconds(t));
    }
    std::printf("16 MiB into %s, best of %d\n", kDevice, rounds);
    std::printf("UPDTDoPatch  %8.3f s\n", best[0]);
    std::printf("flashcp      %8.3f s\n", best[1]);
    std::printf("ratio        %8.2f (UPDTDoPatch / flashcp)\n", best[0] / best[1]);
    std::remove(image.c_str());
    rmdir(dir);
    return 0;
}
