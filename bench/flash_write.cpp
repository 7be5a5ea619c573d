// Whole-run timing of the flash write path: a 16 MiB image written into the
// simulated zImage partition by UPDTDoPatch (place, unlock, erase in 512 KiB
// ranges, copy through 16 KiB, read back in 8 KiB, directory entry, progress
// file after every step), by flashcp (mtd-utils: erase, write, verify) and by
// a floor of dd (write) and cmp (read back) on the same device, in the same
// run. The three take turns, in a rotating order, ROUNDS times; printed are
// the minimum and median wall time, the median CPU time (user + system, of
// this process for UPDTDoPatch, of the children for the others) and the
// medians of the per-round ratios. Runs inside the simulated appliance with a
// flash whose zImage partition holds at least 16 MiB; see bench/README.md.
//
//   bench_flash_write [ROUNDS]     (default 21)
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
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
#include "bootimage/updater_flash_common.h"
#include "bootimage/updater_flash_plan.h"
#include "bootimage/updater_flash_write.h"
#include "updater_state.h"
#include "vorn/mtd.h"

namespace {

constexpr uint32_t kImageSize = 16u << 20;
constexpr int kZImageRow = 1;
constexpr char kDevice[] = "/dev/mtd1";
constexpr char kFlashcp[] = "/usr/sbin/flashcp";

double Cpu(int who)
{
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Times {
    double wall;
    double cpu;
};

// Runs one contender and measures it; cpuOf is RUSAGE_SELF or RUSAGE_CHILDREN.
template <typename Fn> bool Measure(int cpuOf, Fn fn, Times *t)
{
    const double cpu = Cpu(cpuOf);
    const auto start = std::chrono::steady_clock::now();
    if (!fn())
        return false;
    t->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t->cpu = Cpu(cpuOf) - cpu;
    return true;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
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

    const std::string count = "count=" + std::to_string(kImageSize / UPDT_DD_BLOCK);
    const std::string bs = "bs=" + std::to_string(UPDT_DD_BLOCK);
    const std::string ifImage = "if=" + image;
    const std::string ofDevice = std::string("of=") + kDevice;
    const std::string length = std::to_string(kImageSize);
    UPDTFlashRun run;
    auto patch = [&] {
        gProgressTotal = gProgressDone = gEraseWorkDone = 0;
        return UPDTDoPatch(list.data(), n, run) == 0;
    };
    // UPDTDoPatch leaves the partition unlocked, which flashcp needs.
    auto flashcp = [&] {
        return HOLKCProcExecl(kFlashcp, 0, image.c_str(), kDevice, nullptr) == 0;
    };
    // The floor: the same bytes written and read back, without any erase
    // (writing what the flash holds already changes nothing on NOR).
    auto floor = [&] {
        return HOLKCProcExecl("/bin/dd", 0, ifImage.c_str(), ofDevice.c_str(), bs.c_str(),
                              count.c_str(), "status=none", nullptr) == 0 &&
               HOLKCProcExecl("/usr/bin/cmp", 0, "-n", length.c_str(), image.c_str(), kDevice,
                              nullptr) == 0;
    };
    const char *const names[3] = {"UPDTDoPatch", "flashcp", "dd+cmp"};
    std::vector<double> wall[3], cpu[3], ratioWall[2], ratioCpu[2];
    for (int r = 0; r < rounds; ++r) {
        Times t[3];
        for (int k = 0; k < 3; ++k) {
            const int which = (r + k) % 3;
            bool ok = which == 0   ? Measure(RUSAGE_SELF, patch, &t[0])
                      : which == 1 ? Measure(RUSAGE_CHILDREN, flashcp, &t[1])
                                   : Measure(RUSAGE_CHILDREN, floor, &t[2]);
            if (!ok) {
                std::fprintf(stderr, "%s failed\n", names[which]);
                return 1;
            }
        }
        for (int k = 0; k < 3; ++k) {
            wall[k].push_back(t[k].wall);
            cpu[k].push_back(t[k].cpu);
        }
        for (int k = 0; k < 2; ++k) {
            ratioWall[k].push_back(t[0].wall / t[k + 1].wall);
            ratioCpu[k].push_back(t[0].cpu / t[k + 1].cpu);
        }
    }
    std::printf("16 MiB into %s, %d rounds in turn\n", kDevice, rounds);
    std::printf("%-12s %9s %9s %9s\n", "", "min s", "median s", "cpu s");
    for (int k = 0; k < 3; ++k) {
        std::printf("%-12s %9.3f %9.3f %9.3f\n", names[k],
                    *std::min_element(wall[k].begin(), wall[k].end()), Median(wall[k]),
                    Median(cpu[k]));
    }
    for (int k = 0; k < 2; ++k) {
        std::printf("UPDTDoPatch / %-8s wall %.2f (min %.2f)  cpu %.2f\n", names[k + 1],
                    Median(ratioWall[k]),
                    *std::min_element(ratioWall[k].begin(), ratioWall[k].end()),
                    Median(ratioCpu[k]));
    }
    std::remove(image.c_str());
    rmdir(dir);
    return 0;
}
