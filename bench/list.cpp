// STR_LIST against a std::vector<std::string> baseline: appending 10,000
// names and finding names in such a list. Each pair runs side by side; the
// figures are for reading, not a pass mark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <string>
#include <vector>

#include "holkc/list.h"

namespace {

constexpr int kNames = 10000;

// Names of the length of package and service names, long enough that each
// std::string needs its own heap allocation.
const std::vector<std::string> &Names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        char buf[64];
        for (int i = 0; i < kNames; i++) {
            std::snprintf(buf, sizeof buf, "vornservice-package-%05d", (i * 7919) % 100003);
            v.emplace_back(buf);
        }
        return v;
    }();
    return names;
}

// Every 100th name, so that lookups hit the whole range of positions.
std::vector<std::string> Probes()
{
    std::vector<std::string> p;
    for (int i = 0; i < kNames; i += 100)
        p.push_back(Names()[i]);
    return p;
}

void Append_STR_LIST(benchmark::State &state)
{
    for (auto _ : state) {
        STR_LIST *l = HOLKCListAlloc(512);
        for (const std::string &s : Names())
            HOLKCListAppend(&l, s.c_str());
        benchmark::DoNotOptimize(l);
        HOLKCListFree(l);
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}

void Append_vector(benchmark::State &state)
{
    for (auto _ : state) {
        std::vector<std::string> v;
        for (const std::string &s : Names())
            v.push_back(s);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}

void Find_STR_LIST(benchmark::State &state)
{
    STR_LIST *l = HOLKCListAlloc(512);
    for (const std::string &s : Names())
        HOLKCListAppend(&l, s.c_str());
    const auto probes = Probes();
    for (auto _ : state)
        for (const std::string &p : probes)
            benchmark::DoNotOptimize(HOLKCListFind(l, p.c_str()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
    HOLKCListFree(l);
}

void Find_vector(benchmark::State &state)
{
    const std::vector<std::string> v = Names();
    const auto probes = Probes();
    for (auto _ : state)
        for (const std::string &p : probes)
            benchmark::DoNotOptimize(std::find(v.begin(), v.end(), p));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}

// The byte-sorted mode finds by bisection; the baseline is a sorted vector.
void FindSorted_STR_LIST(benchmark::State &state)
{
    STR_LIST *l = HOLKCListAlloc(512);
    l->order = HOLKC_LIST_SORTED;
    for (const std::string &s : Names())
        HOLKCListAppend(&l, s.c_str());
    const auto probes = Probes();
    for (auto _ : state)
        for (const std::string &p : probes)
            benchmark::DoNotOptimize(HOLKCListFind(l, p.c_str()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
    HOLKCListFree(l);
}

void FindSorted_vector(benchmark::State &state)
{
    std::vector<std::string> v = Names();
    std::sort(v.begin(), v.end());
    const auto probes = Probes();
    for (auto _ : state)
        for (const std::string &p : probes)
            benchmark::DoNotOptimize(std::lower_bound(v.begin(), v.end(), p));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}

} // namespace

BENCHMARK(Append_STR_LIST);
BENCHMARK(Append_vector);
BENCHMARK(Find_STR_LIST);
BENCHMARK(Find_vector);
BENCHMARK(FindSorted_STR_LIST);
BENCHMARK(FindSorted_vector);

// A list of 10,000 names grows to a block of about 1 MiB. Freed, such a block
// goes back to the system (an unmapped block, or a trimmed heap top) and the
// next round faults it in again: the loop would time the allocator's return
// of memory, not the list. Both contenders run with that return turned off.
int main(int argc, char **argv)
{
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
