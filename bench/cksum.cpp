// The checksum-list verifier on a list of 100 files, side by side with its
// natural baselines: one cksum run over the same 100 files, and 100 cksum
// runs, one per file (the verifier runs one per entry). Files of 1 KiB show
// the cost per entry, files of 256 KiB the cost of reading. The figures are
// for reading, not a pass mark.
//
// It needs the appliance's "/usr/bin/cksum -o 3" and "/tmp": started outside
// the simulated appliance, it runs itself again inside one (hrx-sandbox).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "holkc/popen.h"
#include "bootimage/updater_cksum.h"

namespace {

// MakeList writes exactly this many files and list lines, and every byte and per-entry counter
// below is scaled by it.
constexpr int kFiles = 100;
// Used both as the program to start and as its argv[0].
constexpr const char *kCksum = "/usr/bin/cksum";

// One directory per file size, so the two sets never share files: 1024 gives
// "/tmp/bench-cksum-1024".
std::string Dir(int64_t size)
{
    return "/tmp/bench-cksum-" + std::to_string(size);
}

// The index is zero-padded to three digits, so 7 gives "file007.img"; 32 bytes hold the name for
// any int.
std::string Name(int i)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "file%03d.img", i);
    return buf;
}

// Runs cksum -o 3 over the paths; its output, or "" when it failed.
std::string RunCksum(const std::vector<std::string> &paths)
{
    // The vector only borrows each path's c_str(), so the paths must outlive the call.
    std::vector<const char *> argv = {kCksum, "-o", "3"};
    for (const auto &p : paths) {
        argv.push_back(p.c_str());
    }
    // The exec-style argument array must end in a null pointer.
    argv.push_back(nullptr);
    FILE *fp = HOLKCProcPopenArgv(kCksum, "r", argv.data());
    if (fp == nullptr) {
        return "";
    }
    std::string out;
    char buf[4096];
    size_t n;
    // All output is read to the end before the close, so the child is never left blocked on a full
    // pipe.
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        out.append(buf, n);
    }
    // A nonzero close status throws away whatever was read, so callers see only "" for any
    // failure.
    return HOLKCProcPclose(fp) == 0 ? out : "";
}

// 100 files of the size and their checksum list (no totals line), made once
// per size. False when the list cannot be made.
bool MakeList(int64_t size, std::string *error)
{
    // Results are cached per size, failures included: false is stored before any work, so a size
    // that failed once returns false again at once without redoing the work.
    static std::map<int64_t, bool> made;
    if (made.count(size) != 0) {
        return made[size];
    }
    made[size] = false;
    const std::string dir = Dir(size);
    // The result is ignored: a directory left by an earlier run is reused, and its files are
    // rewritten by fopen with "w".
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> paths;
    // One buffer is refilled per file; the bytes depend on both position and file index, so the
    // files differ: file 1 starts 17, 48, 79.
    std::string data(static_cast<size_t>(size), '\0');
    for (int i = 0; i < kFiles; ++i) {
        for (size_t k = 0; k < data.size(); ++k) {
            data[k] = static_cast<char>((k * 31 + static_cast<size_t>(i) * 17) & 0xFF);
        }
        const std::string path = dir + "/" + Name(i);
        FILE *f = std::fopen(path.c_str(), "w");
        if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
            std::fclose(f) != 0) {
            *error = "cannot write " + path;
            return false;
        }
        paths.push_back(path);
    }
    // A single cksum run over all files; its output lines are consumed in order, one per path.
    const std::string sums = RunCksum(paths);
    std::string list;
    size_t pos = 0;
    for (int i = 0; i < kFiles; ++i) {
        // Fewer than kFiles lines, including the empty output of a failed run, counts as a cksum
        // failure.
        const size_t end = sums.find('\n', pos);
        if (end == std::string::npos) {
            *error = "cksum -o 3 failed";
            return false;
        }
        const std::string line = sums.substr(pos, end - pos);
        pos = end + 1;
        // Only the first space-separated field is kept; a line without a space is taken whole,
        // since find gives npos.
        const std::string crc = line.substr(0, line.find(' '));
        // Starting values, replaced by what VORNCksumSampleGet reports for the file.
        int offset = -1;
        int sum = 0;
        int got = 0;
        if (VORNCksumSampleGet(paths[static_cast<size_t>(i)].c_str(), &offset, &sum, &got) != 0) {
            *error = "cannot sample " + paths[static_cast<size_t>(i)];
            return false;
        }
        // Each list line holds the CRC, got, the name, offset plus got, and sum: offset 100 with
        // got 8 writes 108 in the fourth field.
        list += crc + " " + std::to_string(got) + " " + Name(i) + " " +
                std::to_string(offset + got) + " " + std::to_string(sum) + "\n";
    }
    // The list goes into the same directory that VORNCksumListVerify is later given.
    FILE *f = std::fopen((dir + "/checksum.vorn").c_str(), "w");
    if (f == nullptr || std::fputs(list.c_str(), f) < 0 || std::fclose(f) != 0) {
        *error = "cannot write the list";
        return false;
    }
    // Success is cached only once the list file has been closed without error.
    made[size] = true;
    return true;
}

void ListVerify(benchmark::State &state)
{
    std::string error;
    // Setup runs outside the timed loop; the first benchmark to use a size pays for creating its
    // files.
    if (!MakeList(state.range(0), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string dir = Dir(state.range(0));
    for (auto _ : state) {
        const int rc = VORNCksumListVerify(dir.c_str(), 0);
        if (rc != 0) {
            // Any nonzero return ends the run, with the code in the message.
            state.SkipWithError(("the list does not verify: " + std::to_string(rc)).c_str());
            break;
        }
    }
    // Bytes are iterations times 100 files times the size: 102,400 bytes per iteration at 1 KiB.
    state.SetBytesProcessed(state.iterations() * kFiles * state.range(0));
    // Seconds per entry of the list.
    state.counters["per_entry"] = benchmark::Counter(
        kFiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void CksumOneRun(benchmark::State &state)
{
    std::string error;
    if (!MakeList(state.range(0), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Paths are built once, so string building is not timed.
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back(Dir(state.range(0)) + "/" + Name(i));
    }
    for (auto _ : state) {
        // One process checksums all 100 files per iteration.
        if (RunCksum(paths).empty()) {
            state.SkipWithError("cksum failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFiles * state.range(0));
}

void CksumPerFile(benchmark::State &state)
{
    std::string error;
    if (!MakeList(state.range(0), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Each element is a one-path vector, so every RunCksum call below starts one process for one
    // file.
    std::vector<std::vector<std::string>> each;
    for (int i = 0; i < kFiles; ++i) {
        each.push_back({Dir(state.range(0)) + "/" + Name(i)});
    }
    for (auto _ : state) {
        for (const auto &one : each) {
            if (RunCksum(one).empty()) {
                state.SkipWithError("cksum failed");
                // The break leaves only the loop over files.
                break;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kFiles * state.range(0));
    // An inverted per-iteration rate of 100 gives time per file run: 50 ms per iteration gives 0.5
    // ms per entry, comparable with ListVerify.
    state.counters["per_entry"] = benchmark::Counter(
        kFiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

// Real time, because the work runs in child processes whose CPU time does not count as this
// process's.
BENCHMARK(ListVerify)->Arg(1 << 10)->Arg(1 << 18)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CksumOneRun)->Arg(1 << 10)->Arg(1 << 18)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CksumPerFile)->Arg(1 << 10)->Arg(1 << 18)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    // Only the exact value "1" marks a run inside the sandbox; absent or any other value
    // re-executes.
    const char *inside = std::getenv("HRX_SANDBOX");
    if (inside == nullptr || std::strcmp(inside, "1") != 0) {
        char self[PATH_MAX];
        // readlink does not terminate the string; one byte is kept back for the terminator written
        // below.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            std::perror("readlink /proc/self/exe");
            return 1;
        }
        self[n] = '\0';
        std::string dir(self);
        // Drops the last path component to get the program's own directory, passed twice after
        // "--ro-bind".
        dir.erase(dir.rfind('/'));
        std::vector<char *> args = {const_cast<char *>(HRX_SANDBOX_EXE),
                                    const_cast<char *>("--ro-bind"),
                                    dir.data(),
                                    dir.data(),
                                    const_cast<char *>("--"),
                                    self};
        // The user's arguments follow the program path, so benchmark flags reach the run inside.
        args.insert(args.end(), argv + 1, argv + argc);
        args.push_back(nullptr);
        // execv returns only on failure.
        execv(HRX_SANDBOX_EXE, args.data());
        std::perror(HRX_SANDBOX_EXE);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows; anything left over ends the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
