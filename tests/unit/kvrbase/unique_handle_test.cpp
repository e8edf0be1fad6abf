// The handle owner closes each valid handle exactly once, whatever moves it.
#include "kvrbase/unique_handle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> closed;

struct counted_traits {
    using type = int;
    static int invalid() { return -1; }
    static void close(int handle) { closed.push_back(handle); }
};
using counted = unique_handle<counted_traits>;

TEST(UniqueHandle, ClosesEachValidHandleOnce) {
    closed.clear();
    {
        counted empty;
        EXPECT_FALSE(empty.valid());
        counted a(3);
        counted b(std::move(a));  // moved: only b closes 3
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(3, b.get());
        counted c(4);
        c = std::move(b);  // 4 closes now, 3 moves on
        EXPECT_EQ((std::vector<int>{4}), closed);
        c = std::move(c);  // self-move keeps the handle
        EXPECT_EQ(3, c.get());
        c.reset(5);  // 3 closes, 5 is held
        counted d(6);
        EXPECT_EQ(6, d.release());  // given up: never closed here
        counted e(-1);  // the invalid value is never closed
    }
    EXPECT_EQ((std::vector<int>{4, 3, 5}), closed);
}

TEST(UniqueHandle, PutClosesTheOldHandleBeforeACallFillsInTheNew) {
    closed.clear();
    {
        counted owner(7);
        int* place = owner.put();
        EXPECT_EQ((std::vector<int>{7}), closed);
        EXPECT_EQ(-1, *place);
        *place = 8;  // as a call with an out-parameter would
        EXPECT_EQ(8, owner.get());
    }
    EXPECT_EQ((std::vector<int>{7, 8}), closed);
}

}  // namespace
