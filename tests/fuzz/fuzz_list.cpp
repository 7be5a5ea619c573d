// The string list against a simple model (a vector of strings with gaps):
// the input is a program of list operations; after each one the list must
// hold exactly what the model holds, in the same order (sorted lists: the
// same items in non-descending order).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "holkc/list.h"
#include "holkc/unicode.h"

namespace {

// nullopt: a gap slot made by an insertion past the end (an empty string
// item may be one as well: both read as "").
using Model = std::vector<std::optional<std::string>>;

int Cmp(const std::string &a, const std::string &b, int order)
{
    if (order == HOLKC_LIST_SORTED_NOCASE)
        return HOLKCUnicodeUtf8StrCaseCmp(a.c_str(), b.c_str());
    int c = std::strcmp(a.c_str(), b.c_str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void CheckSame(const STR_LIST *list, const Model &model, int order, bool comparable)
{
    HRX_FUZZ_CHECK(list->count == static_cast<int32_t>(model.size()), "count");
    HRX_FUZZ_CHECK(list->free >= 0 && list->size >= 512, "bookkeeping");
    HRX_FUZZ_CHECK(HOLKCListGet(list, list->count) == nullptr, "get past the end");
    HRX_FUZZ_CHECK(HOLKCListGet(list, -1) == nullptr, "get before the start");
    if (order == HOLKC_LIST_SORTED_NOCASE) {
        // Items equal without regard to case may stand in either order.
        // A text that cannot be compared (not UTF-8) stops an insertion's
        // search where it stands: the order holds only for a list that never
        // held one since it was last empty.
        std::vector<std::string> have, want;
        for (int i = 0; i < list->count; ++i)
            have.push_back(HOLKCListGet(list, i));
        for (int i = 1; comparable && i < list->count; ++i) {
            int c = HOLKCUnicodeUtf8StrCaseCmp(have[i - 1].c_str(), have[i].c_str());
            HRX_FUZZ_CHECK(c == -1 || c == 0, have[i - 1] + " > " + have[i]);
        }
        for (const auto &m : model)
            want.push_back(m.value_or(""));
        std::sort(have.begin(), have.end());
        std::sort(want.begin(), want.end());
        HRX_FUZZ_CHECK(have == want, "items");
        return;
    }
    for (int i = 0; i < list->count; ++i) {
        const char *item = HOLKCListGet(list, i);
        HRX_FUZZ_CHECK(item != nullptr && item == model[i].value_or(""), model[i].value_or(""));
    }
}

} // namespace

HRX_FUZZ_SANDBOX_ONLY()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    static constexpr int kOrders[] = {HOLKC_LIST_UNSORTED, HOLKC_LIST_SORTED,
                                      HOLKC_LIST_SORTED_NOCASE};
    const int order = fdp.PickValueInArray(kOrders);
    STR_LIST *list = HOLKCListAlloc(fdp.ConsumeIntegralInRange<int>(-16, 2048));
    HRX_FUZZ_CHECK(list != nullptr, "alloc");
    list->order = order;
    const bool sorted = order != HOLKC_LIST_UNSORTED;
    Model model;
    bool comparable = true; // no text ICU cannot compare since the list was empty
    auto note = [&](const std::string &s) {
        comparable = comparable && HOLKCUnicodeUtf8StrUpper(s.c_str(), nullptr, 0) >= 0;
    };

    auto insertSorted = [&](const std::optional<std::string> &s) {
        auto pos = std::lower_bound(model.begin(), model.end(), s.value_or(""),
                                    [&](const std::optional<std::string> &m, const std::string &v) {
                                        return Cmp(m.value_or(""), v, order) < 0;
                                    });
        model.insert(pos, s);
    };

    for (int steps = 0; steps < 256 && fdp.remaining_bytes() > 0; ++steps) {
        const int op = fdp.ConsumeIntegralInRange<int>(0, 10);
        const int count = static_cast<int>(model.size());
        switch (op) {
        case 0:   // append
        case 1: { // prepend
            std::string s = hrxfuzz::CText(fdp.ConsumeRandomLengthString(64));
            const std::optional<std::string> item = s;
            note(s);
            int r =
                op == 0 ? HOLKCListAppend(&list, s.c_str()) : HOLKCListPrepend(&list, s.c_str());
            HRX_FUZZ_CHECK(r >= 0, s);
            if (sorted)
                insertSorted(item);
            else
                model.insert(op == 0 ? model.end() : model.begin(), item);
            break;
        }
        case 2: { // insert anywhere, past the end too, or absurdly far
            const bool huge = fdp.ConsumeIntegralInRange<int>(0, 15) == 0;
            int index = huge ? fdp.ConsumeIntegralInRange<int>(1 << 28, INT32_MAX)
                             : fdp.ConsumeIntegralInRange<int>(0, count + 8);
            std::string s = hrxfuzz::CText(fdp.ConsumeRandomLengthString(64));
            const std::optional<std::string> item = s;
            note(s);
            int r = HOLKCListInsert(&list, index, s.c_str());
            if (huge && !sorted) {
                HRX_FUZZ_CHECK(r == -1, "huge index accepted");
                break;
            }
            HRX_FUZZ_CHECK(r >= 0, s);
            if (sorted) {
                insertSorted(item);
            } else if (index < count) {
                HRX_FUZZ_CHECK(r == index, s);
                model.insert(model.begin() + index, item);
            } else {
                HRX_FUZZ_CHECK(r == index, s);
                model.resize(static_cast<size_t>(index));
                model.push_back(item);
            }
            break;
        }
        case 3:   // remove at an index (or outside)
        case 4:   // head
        case 5: { // tail
            int index = op == 3   ? fdp.ConsumeIntegralInRange<int>(-1, count)
                        : op == 4 ? 0
                                  : count - 1;
            char *r = op == 3   ? HOLKCListRemove(list, index)
                      : op == 4 ? HOLKCListRemoveHead(list)
                                : HOLKCListRemoveTail(list);
            if (index < 0 || index >= count) {
                HRX_FUZZ_CHECK(r == nullptr, "removed outside the list");
                break;
            }
            HRX_FUZZ_CHECK(r != nullptr, "remove");
            if (order == HOLKC_LIST_SORTED_NOCASE) {
                // Items equal without regard to case may stand in either
                // order: the model loses the removed text wherever it is.
                auto it = std::find_if(model.begin(), model.end(),
                                       [&](const auto &m) { return m.value_or("") == r; });
                HRX_FUZZ_CHECK(it != model.end(), r);
                model.erase(it);
                break;
            }
            HRX_FUZZ_CHECK(r == model[index].value_or(""), r);
            model.erase(model.begin() + index);
            break;
        }
        case 6: { // find
            std::string s = hrxfuzz::CText(fdp.ConsumeRandomLengthString(64));
            int r = HOLKCListFind(list, s.c_str());
            if (order == HOLKC_LIST_SORTED_NOCASE) {
                HRX_FUZZ_CHECK(r == -1, "find on a case-insensitive list");
                break;
            }
            // An unsorted list's find skips gap slots by their pointer; an
            // empty string stored where the string area ends (a new, cleared
            // or re-packed list) lands on the shared empty byte and is such a
            // slot too. A sorted list's bisection compares texts only.
            auto matches = [&](int i) {
                return std::strcmp(list->item[i], s.c_str()) == 0 &&
                       (sorted || list->item[i] != list->empty);
            };
            bool any = false;
            for (int i = 0; i < count; ++i)
                any = any || matches(i);
            HRX_FUZZ_CHECK(any ? r >= 0 && r < count && matches(r) : r == -1, s);
            if (!sorted && r >= 0) {
                for (int i = 0; i < r; ++i)
                    HRX_FUZZ_CHECK(!matches(i), s); // the first one
            }
            break;
        }
        case 7: { // binary search on a sorted list
            // (Case-insensitive order: texts ICU cannot compare make no order.)
            if (order != HOLKC_LIST_SORTED || count == 0)
                break;
            std::string s = hrxfuzz::CText(fdp.ConsumeRandomLengthString(64));
            int r = HOLKCListBinarySearch(list, count - 1, 0, s.c_str(), 0);
            if (r >= 0) {
                HRX_FUZZ_CHECK(r < count && Cmp(HOLKCListGet(list, r), s, order) == 0, s);
            } else {
                int at = ~r;
                HRX_FUZZ_CHECK(at >= 0 && at <= count, s);
                if (at > 0)
                    HRX_FUZZ_CHECK(Cmp(HOLKCListGet(list, at - 1), s, order) < 0, s);
                if (at < count)
                    HRX_FUZZ_CHECK(Cmp(HOLKCListGet(list, at), s, order) > 0, s);
            }
            break;
        }
        case 8: { // join
            std::string sep = hrxfuzz::CText(fdp.ConsumeRandomLengthString(8));
            int bufSize = fdp.ConsumeIntegralInRange<int>(1, 4096);
            std::vector<char> buf(static_cast<size_t>(bufSize));
            int r = HOLKCListDump2Str(list, sep.c_str(), buf.data(), bufSize);
            std::string want;
            for (int i = 0; i < list->count; ++i)
                want += (i > 0 ? sep : std::string()) + HOLKCListGet(list, i);
            if (want.size() < static_cast<size_t>(bufSize)) {
                HRX_FUZZ_CHECK(r == static_cast<int>(want.size()) && want == buf.data(), want);
            } else {
                HRX_FUZZ_CHECK(r == -1, want);
                HRX_FUZZ_CHECK(std::memchr(buf.data(), 0, buf.size()) != nullptr, "unterminated");
                HRX_FUZZ_CHECK(want.starts_with(buf.data()), want);
            }
            break;
        }
        case 9: // clear
            HRX_FUZZ_CHECK(HOLKCListClear(list) == list, "clear");
            model.clear();
            comparable = true;
            break;
        case 10: { // grow explicitly
            if (list->size > (1 << 20))
                break;
            STR_LIST *grown = HOLKCListExpand(list);
            HRX_FUZZ_CHECK(grown != nullptr, "expand");
            list = grown;
            break;
        }
        }
        CheckSame(list, model, order, comparable);
    }
    HOLKCListFree(list);
    return 0;
}
