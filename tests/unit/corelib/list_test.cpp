#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "holkc/err.h"
#include "holkc/list.h"
#include "hrxtest/support.h"

namespace {

const char *End(const STR_LIST *l)
{
    return reinterpret_cast<const char *>(l) + l->size;
}

// Checks the block's bookkeeping: free is exactly the gap between the slots
// and the strings, and every slot is a gap or a string inside the block.
void CheckLayout(const STR_LIST *l)
{
    const char *slotsEnd =
        reinterpret_cast<const char *>(l) + sizeof(STR_LIST) + l->count * sizeof(char *);
    EXPECT_EQ(l->free, l->top - slotsEnd);
    EXPECT_LE(l->top, End(l));
    EXPECT_EQ(l->empty, End(l) - 1);
    EXPECT_EQ(*l->empty, '\0');
    for (int i = 0; i < l->count; i++) {
        const char *s = l->item[i];
        EXPECT_TRUE(s == l->empty || (s >= l->top && s + strlen(s) < End(l))) << "slot " << i;
    }
}

std::vector<std::string> Items(const STR_LIST *l)
{
    std::vector<std::string> v;
    for (int i = 0; i < l->count; i++)
        v.emplace_back(HOLKCListGet(l, i));
    return v;
}

struct ListFixture : ::testing::Test {
    STR_LIST *list = HOLKCListAlloc(512);
    void TearDown() override { HOLKCListFree(list); }
};

using StrVec = std::vector<std::string>;

#define EXPECT_REFUSED(call, fail)                                                                 \
    do {                                                                                           \
        HOLKCErrSet(0, nullptr, 0);                                                                \
        EXPECT_EQ((call), (fail));                                                                 \
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG) << #call;                                  \
    } while (0)

} // namespace

TEST(ListAlloc, SizeIsAtLeast512AndTheBlockStartsEmpty)
{
    const struct {
        int ask, size;
    } cases[] = {{0, 512}, {100, 512}, {-5, 512}, {512, 512}, {1024, 1024}};
    for (auto c : cases) {
        STR_LIST *l = HOLKCListAlloc(c.ask);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->size, c.size) << c.ask;
        EXPECT_EQ(l->count, 0);
        EXPECT_EQ(l->order, HOLKC_LIST_UNSORTED);
        EXPECT_EQ(l->free, c.size - static_cast<int>(sizeof(STR_LIST)));
        EXPECT_EQ(l->top, End(l));
        CheckLayout(l);
        HOLKCListFree(l);
    }
    HOLKCListFree(nullptr);
}

TEST_F(ListFixture, InsertAppendPrependAndTheSpaceTheyCost)
{
    ASSERT_EQ(HOLKCListAppend(&list, "bb"), 0);
    ASSERT_EQ(HOLKCListPrepend(&list, "a"), 0);
    ASSERT_EQ(HOLKCListInsert(&list, 1, "ccc"), 1);
    ASSERT_EQ(HOLKCListAppend(&list, "d"), 3);
    EXPECT_EQ(Items(list), (StrVec{"a", "ccc", "bb", "d"}));
    const int strings = 2 + 3 + 4 + 2;
    EXPECT_EQ(list->free, 512 - static_cast<int>(sizeof(STR_LIST) + 4 * sizeof(char *)) - strings);
    // The first string ends on the block's last byte.
    EXPECT_EQ(HOLKCListGet(list, 2), End(list) - 3);
    CheckLayout(list);
    EXPECT_EQ(HOLKCListFind(list, "ccc"), 1);
    EXPECT_EQ(HOLKCListFind(list, "cc"), -1);
}

TEST_F(ListFixture, ALongStringGrowsTheBlockSeveralTimesInOneCall)
{
    ASSERT_EQ(HOLKCListAppend(&list, "first"), 0);
    STR_LIST *before = list;
    std::string big(3000, 'x');
    ASSERT_EQ(HOLKCListAppend(&list, big.c_str()), 1);
    EXPECT_NE(list, before); // the old blocks are released (the leak checker would say otherwise)
    EXPECT_EQ(list->size, 4096);
    EXPECT_EQ(Items(list), (StrVec{"first", big}));
    CheckLayout(list);
}

TEST_F(ListFixture, ManyAppendsDoubleTheBlockAndKeepEveryItem)
{
    std::vector<std::string> names;
    int lastSize = list->size;
    for (int i = 0; i < 5000; i++) {
        names.push_back("package-" + std::to_string(i * 7919 % 100003));
        ASSERT_EQ(HOLKCListAppend(&list, names.back().c_str()), i);
        ASSERT_TRUE(list->size == lastSize || list->size == 2 * lastSize);
        lastSize = list->size;
    }
    EXPECT_EQ(Items(list), names);
    CheckLayout(list);
    for (int i : {0, 1, 2500, 4999})
        EXPECT_EQ(HOLKCListFind(list, names[i].c_str()), i);
}

TEST_F(ListFixture, InsertBeyondTheEndLeavesGaps)
{
    ASSERT_EQ(HOLKCListAppend(&list, "a"), 0);
    ASSERT_EQ(HOLKCListInsert(&list, 3, "x"), 3); // count + 2
    EXPECT_EQ(list->count, 4);
    EXPECT_EQ(Items(list), (StrVec{"a", "", "", "x"}));
    EXPECT_EQ(HOLKCListGet(list, 1), list->empty);
    CheckLayout(list);

    // A gap is never found, but it is joined as an empty text.
    EXPECT_EQ(HOLKCListFind(list, ""), -1);
    char buf[32];
    EXPECT_EQ(HOLKCListDump2Str(list, ",", buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "a,,,x");

    // Gaps survive a growth as gaps.
    ASSERT_EQ(HOLKCListAppend(&list, std::string(600, 'y').c_str()), 4);
    EXPECT_EQ(HOLKCListGet(list, 2), list->empty);
    EXPECT_EQ(HOLKCListFind(list, "x"), 3);
    CheckLayout(list);

    // Many gaps at once grow the block for their slots.
    ASSERT_EQ(HOLKCListInsert(&list, 1000, "z"), 1000);
    EXPECT_EQ(list->count, 1001);
    EXPECT_GE(list->size, static_cast<int>(1001 * sizeof(char *)));
    EXPECT_STREQ(HOLKCListGet(list, 999), "");
    CheckLayout(list);
}

TEST_F(ListFixture, AnEmptyStringStoredFirstLooksLikeAGap)
{
    ASSERT_EQ(HOLKCListAppend(&list, ""), 0);
    EXPECT_EQ(HOLKCListGet(list, 0), list->empty);
    EXPECT_EQ(HOLKCListFind(list, ""), -1);

    // Once a string sits on the last byte, a later empty string is a real item.
    HOLKCListClear(list);
    ASSERT_EQ(HOLKCListAppend(&list, "a"), 0);
    ASSERT_EQ(HOLKCListAppend(&list, ""), 1);
    EXPECT_NE(HOLKCListGet(list, 1), list->empty);
    EXPECT_EQ(HOLKCListFind(list, ""), 1);
    CheckLayout(list);
}

TEST_F(ListFixture, RemovedItemsStayReadableUntilTheNextGrowthReclaimsThem)
{
    for (const char *s : {"alpha", "beta", "gamma", "delta"})
        ASSERT_GE(HOLKCListAppend(&list, s), 0);
    const int size = list->size, free = list->free;

    char *head = HOLKCListRemoveHead(list);
    char *tail = HOLKCListRemoveTail(list);
    char *mid = HOLKCListRemove(list, 0);
    EXPECT_STREQ(head, "alpha");
    EXPECT_STREQ(tail, "delta");
    EXPECT_STREQ(mid, "beta");
    EXPECT_EQ(Items(list), (StrVec{"gamma"}));
    // One slot back per removal; the strings' bytes stay used, the block does not shrink.
    EXPECT_EQ(list->size, size);
    EXPECT_EQ(list->free, free + 3 * static_cast<int>(sizeof(char *)));
    CheckLayout(list);

    // A growth re-packs the live strings only.
    std::string big(list->free + 1, 'b');
    ASSERT_EQ(HOLKCListAppend(&list, big.c_str()), 1);
    EXPECT_EQ(list->size, 2 * size);
    const int live = 6 + static_cast<int>(big.size()) + 1;
    EXPECT_EQ(list->free,
              list->size - static_cast<int>(sizeof(STR_LIST) + 2 * sizeof(char *)) - live);
    EXPECT_EQ(Items(list), (StrVec{"gamma", big}));
    CheckLayout(list);
}

TEST_F(ListFixture, ClearEmptiesInPlaceAndKeepsTheMode)
{
    list->order = HOLKC_LIST_SORTED;
    ASSERT_GE(HOLKCListAppend(&list, std::string(700, 'q').c_str()), 0);
    const int size = list->size;
    EXPECT_EQ(HOLKCListClear(list), list);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->size, size);
    EXPECT_EQ(list->order, HOLKC_LIST_SORTED);
    EXPECT_EQ(list->free, size - static_cast<int>(sizeof(STR_LIST)));
    CheckLayout(list);

    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCListClear(nullptr), nullptr);
    EXPECT_EQ(HOLKCErrCodeGet(), 0);
}

TEST_F(ListFixture, SortedModeOrdersByBytesAndFindsByBisection)
{
    list->order = HOLKC_LIST_SORTED;
    EXPECT_EQ(HOLKCListInsert(&list, 0, "b"), 0);
    EXPECT_EQ(HOLKCListInsert(&list, 0, "a"), 0);
    EXPECT_EQ(HOLKCListInsert(&list, 99, "c"), 2); // the index is ignored
    EXPECT_EQ(HOLKCListInsert(&list, 2, "B"), 0);  // bytes: upper case first
    EXPECT_EQ(Items(list), (StrVec{"B", "a", "b", "c"}));

    // An equal string goes in front of the equal item found.
    char *oldB = HOLKCListGet(list, 2);
    EXPECT_EQ(HOLKCListInsert(&list, 0, "b"), 2);
    EXPECT_NE(HOLKCListGet(list, 2), oldB);
    EXPECT_EQ(HOLKCListGet(list, 3), oldB);

    EXPECT_EQ(HOLKCListFind(list, "c"), 4);
    EXPECT_EQ(HOLKCListFind(list, "bb"), -1);
    EXPECT_EQ(HOLKCListBinarySearch(list, list->count - 1, 0, "bb", 0), ~4);
    EXPECT_EQ(HOLKCListBinarySearch(list, list->count - 1, 0, "0", 0), ~0);
    EXPECT_EQ(HOLKCListBinarySearch(list, list->count - 1, 0, "z", 0), ~5);
    EXPECT_EQ(HOLKCListInsert(&list, -1, "x"), -1); // still refused
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
}

TEST_F(ListFixture, NoCaseModeOrdersByCollationAndRefusesFind)
{
    list->order = HOLKC_LIST_SORTED_NOCASE;
    for (const char *s : {"beta", "Alpha", "zulu", "Äther", "BETA"})
        ASSERT_GE(HOLKCListInsert(&list, 0, s), 0);
    EXPECT_EQ(Items(list), (StrVec{"Alpha", "Äther", "BETA", "beta", "zulu"}));
    EXPECT_EQ(HOLKCListBinarySearch(list, list->count - 1, 0, "ZULU", 1), 4);

    EXPECT_EQ(HOLKCListFind(list, "beta"), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);

    // A text the comparison cannot take stops the search where it stands:
    // the first bisection step fails, so it goes in at the lower bound 0.
    EXPECT_EQ(HOLKCListInsert(&list, 3, "\xff"), 0);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_UNICODE);
    EXPECT_EQ(list->count, 6);
}

TEST(ListDump2Str, JoinsWithinTheBufferOrFails)
{
    STR_LIST *l = HOLKCListAlloc(0);
    char buf[16];
    EXPECT_EQ(HOLKCListDump2Str(l, "<br>", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    ASSERT_EQ(HOLKCListAppend(&l, "a"), 0);
    ASSERT_EQ(HOLKCListAppend(&l, "bc"), 1);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(HOLKCListDump2Str(l, "<br>", buf, 8), 7);
    EXPECT_STREQ(buf, "a<br>bc");
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(HOLKCListDump2Str(l, "<br>", buf, 7), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_JOIN_TOO_LONG);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(buf[6], '\0'); // the whole buffer is cleared first
    EXPECT_EQ(buf[7], 'x');  // and nothing beyond it
    EXPECT_EQ(HOLKCListDump2Str(l, "", buf, 4), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(HOLKCListDump2Str(l, "", buf, 1), -1);
    EXPECT_STREQ(buf, "");

    // A separator longer than any buffer fails cleanly.
    std::string longSep(100000, '-');
    EXPECT_EQ(HOLKCListDump2Str(l, longSep.c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_JOIN_TOO_LONG);

    EXPECT_FALSE(hrxtest::Logged("list_dump2str.cpp", "Parameter error"));
    EXPECT_EQ(HOLKCListDump2Str(nullptr, ",", buf, 8), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_TRUE(hrxtest::Logged("list_dump2str.cpp", "Parameter error"));
    EXPECT_EQ(HOLKCListDump2Str(l, nullptr, buf, 8), -1);
    EXPECT_EQ(HOLKCListDump2Str(l, ",", nullptr, 8), -1);
    EXPECT_EQ(HOLKCListDump2Str(l, ",", buf, 0), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    HOLKCListFree(l);
}

TEST_F(ListFixture, BadArgumentsAreRefused)
{
    ASSERT_EQ(HOLKCListAppend(&list, "a"), 0);
    STR_LIST *none = nullptr;
    EXPECT_REFUSED(HOLKCListInsert(nullptr, 0, "x"), -1);
    EXPECT_REFUSED(HOLKCListInsert(&none, 0, "x"), -1);
    EXPECT_REFUSED(HOLKCListInsert(&list, -1, "x"), -1);
    EXPECT_REFUSED(HOLKCListInsert(&list, 0, nullptr), -1);
    EXPECT_REFUSED(HOLKCListAppend(&none, "x"), -1);
    EXPECT_REFUSED(HOLKCListAppend(&list, nullptr), -1);
    EXPECT_REFUSED(HOLKCListPrepend(nullptr, "x"), -1);
    EXPECT_REFUSED(HOLKCListFind(nullptr, "a"), -1);
    EXPECT_REFUSED(HOLKCListFind(list, nullptr), -1);
    EXPECT_REFUSED(HOLKCListGet(list, 1), static_cast<char *>(nullptr));
    EXPECT_REFUSED(HOLKCListGet(list, -1), static_cast<char *>(nullptr));
    EXPECT_REFUSED(HOLKCListGet(nullptr, 0), static_cast<char *>(nullptr));
    EXPECT_REFUSED(HOLKCListRemove(list, 1), static_cast<char *>(nullptr));
    EXPECT_REFUSED(HOLKCListRemoveHead(nullptr), static_cast<char *>(nullptr));
    EXPECT_REFUSED(HOLKCListRemoveTail(nullptr), static_cast<char *>(nullptr));
    EXPECT_REFUSED(HOLKCListBinarySearch(list, 1, 0, "a", 0), -1); // hi beyond the items
    EXPECT_REFUSED(HOLKCListExpand(nullptr), static_cast<STR_LIST *>(nullptr));
    EXPECT_EQ(Items(list), (StrVec{"a"}));

    // The tail of an empty list is index -1.
    HOLKCListClear(list);
    EXPECT_REFUSED(HOLKCListRemoveTail(list), static_cast<char *>(nullptr));
    EXPECT_REFUSED(HOLKCListRemoveHead(list), static_cast<char *>(nullptr));
}

TEST_F(ListFixture, AHugeIndexFailsAsOutOfMemoryWithoutTouchingTheList)
{
    ASSERT_EQ(HOLKCListAppend(&list, "a"), 0);
    STR_LIST *before = list;
    const int size = list->size, free = list->free;
    // Each of these needs more slot space than a list can ever have; with
    // 32-bit arithmetic the first wraps into a small, "fitting" number.
    for (int index : {INT_MAX, INT_MAX / static_cast<int>(sizeof(char *)) + 1,
                      (1 << 30) / static_cast<int>(sizeof(char *))}) {
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(HOLKCListInsert(&list, index, "x"), -1) << index;
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_NOMEM);
        EXPECT_EQ(list, before);
        EXPECT_EQ(list->size, size);
        EXPECT_EQ(list->free, free);
        EXPECT_EQ(Items(list), (StrVec{"a"}));
    }
}

TEST_F(ListFixture, ABlockThatCannotDoubleWithinTheSizeFieldIsNotExpanded)
{
    // Claim a size at the limit without allocating it: the refusal must come
    // before any copying, so the small real block is never read beyond.
    const int realSize = list->size;
    list->size = INT32_MAX / 2 + 1;
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCListExpand(list), nullptr);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_NOMEM);
    list->size = realSize;

    // Put back, the list doubles as usual.
    STR_LIST *grown = HOLKCListExpand(list);
    ASSERT_NE(grown, nullptr);
    list = grown;
    EXPECT_EQ(list->size, 2 * realSize);
}
