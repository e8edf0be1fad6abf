// proc.num and proc_info judged over a made-up process table, plus one
// sanity pass on the real system.
#include "kvrsysinfo/common/proc.h"

#include <gtest/gtest.h>

#include "kvrsysinfo/unit_helpers.h"

#include <map>
#include <vector>

namespace {

struct fake_process {
    const char* name;
    const char* owner;  // null: owner cannot be found
    int open;           // 0 readable, 1 cannot be opened, -1 figure cannot be read
    double figure;
};

// A platform over a fixed table; the figure is the same for every attribute.
class FakeProcesses : public ::testing::Test {
protected:
    std::vector<fake_process> table;
    int walk_rc = 0;
    std::string walk_error;
    int reads = 0;
    int walks = 0;
    int named_walks = 0;
    int owner_reads = 0;
    process_platform platform;

    void SetUp() override {
        // Names asked not to be read stay empty, as the Linux walk leaves them.
        platform.for_each_process = [this](bool names, const std::function<bool(const std::string&, process_id)>& visit,
                                           std::string* error) {
            ++walks;
            named_walks += names ? 1 : 0;
            if (walk_rc != 0) {
                *error = walk_error;
                return walk_rc;
            }
            for (size_t i = 0; i < table.size(); ++i)
                if (!visit(names ? table[i].name : "", i)) break;
            return 0;
        };
        platform.read_owner = [this](process_id id, std::string* owner) {
            ++owner_reads;
            if (table[id].owner == nullptr) return -1;
            *owner = table[id].owner;
            return 0;
        };
        platform.read_attribute = [this](process_id id, proc_attribute, double* value) {
            ++reads;
            if (table[id].open != 0) return table[id].open;
            *value = table[id].figure;
            return 0;
        };
        set_process_platform(&platform);
    }
    void TearDown() override { set_process_platform(nullptr); }

    item_result run(item_handler handler, const char* key) {
        item_result result;
        last_rc = run_handler(handler, key, result);
        return result;
    }
    int last_rc = -1;
};

TEST_F(FakeProcesses, ProcNumCountsByNameAndOwnerIgnoringCase) {
    table = {{"svchost.exe", "SYSTEM", 0, 0},     {"SVCHOST.EXE", "LocalService", 0, 0},
             {"svchost.exe", nullptr, 0, 0},       {"explorer.exe", "alice", 0, 0},
             {"svchost.exe.bak", "SYSTEM", 0, 0},  {"svchost", "system", 0, 0}};
    struct {
        const char* key;
        uint64_t count;
    } cases[] = {
        {"proc.num", 6},
        {"proc.num[]", 6},
        {"proc.num[svchost.exe]", 3},
        {"proc.num[SvcHost.Exe]", 3},
        {"proc.num[,SYSTEM]", 3},
        {"proc.num[svchost.exe,system]", 1},
        {"proc.num[,alice]", 1},
        {"proc.num[,ALICE]", 1},
        {"proc.num[notepad.exe]", 0},
        {"proc.num[svchost.exe,nobody]", 0},
    };
    for (const auto& c : cases) {
        item_result r = run(proc_num, c.key);
        ASSERT_EQ(ITEM_OK, last_rc) << c.key;
        ASSERT_EQ(RESULT_UINT64, r.types) << c.key;
        EXPECT_EQ(c.count, r.value_uint64) << c.key;
    }
}

TEST_F(FakeProcesses, FoldsFiguresOfMatchingProcesses) {
    table = {{"a.exe", "u", 0, 4.5}, {"b.exe", "u", 0, 100}, {"A.EXE", "u", 0, 1.5}, {"a.exe", "u", 1, 1000},
             {"a.exe", "u", 0, 3}};
    struct {
        const char* key;
        double value;
    } cases[] = {
        {"proc_info[a.exe]", 3.0},  // vmsize, avg of 4.5, 1.5, 3; the unopenable one is skipped
        {"proc_info[a.exe,wkset,min]", 1.5},
        {"proc_info[a.exe,pf,max]", 4.5},
        {"proc_info[a.exe,ktime,sum]", 9.0},
        {"proc_info[a.exe,io_other_op,avg]", 3.0},
        {"proc_info[notepad.exe]", 0.0},
        {"proc_info[notepad.exe,utime,min]", 0.0},
        {"proc_info[b.exe,,]", 100.0},
    };
    for (const auto& c : cases) {
        item_result r = run(proc_info, c.key);
        ASSERT_EQ(ITEM_OK, last_rc) << c.key << " " << r.message;
        ASSERT_EQ(RESULT_DOUBLE, r.types) << c.key;
        EXPECT_DOUBLE_EQ(c.value, r.value_double) << c.key;
    }
}

TEST_F(FakeProcesses, ReportsEveryFailureWithItsMessage) {
    table = {{"a.exe", "u", 0, 1}, {"bad.exe", "u", -1, 0}, {"bad.exe", "u", 0, 5}};
    const refusal refusals[] = {
        {proc_num, "proc.num[a,b,c]", "Too many parameters."},
        {proc_info, "proc_info[a,b,c,d]", "Too many parameters."},
        {proc_info, "proc_info", "Invalid first parameter."},
        {proc_info, "proc_info[]", "Invalid first parameter."},
        {proc_info, "proc_info[,vmsize]", "Invalid first parameter."},
        {proc_info, "proc_info[x.exe,cpu]", "Invalid second parameter."},
        {proc_info, "proc_info[x.exe,VMSIZE]", "Invalid second parameter."},
        {proc_info, "proc_info[x.exe,vmsize,median]", "Invalid third parameter."},
        {proc_info, "proc_info[x.exe,vmsize,Avg]", "Invalid third parameter."},
        {proc_info, "proc_info[bad.exe,vmsize,sum]", "Cannot obtain process information."},
    };
    expect_refusals(refusals);
}

TEST_F(FakeProcesses, StopsTheWalkAtTheFirstUnreadableFigure) {
    table = {{"bad.exe", "u", -1, 0}, {"bad.exe", "u", 0, 5}, {"bad.exe", "u", 0, 6}};
    run(proc_info, "proc_info[bad.exe]");
    EXPECT_EQ(ITEM_FAIL, last_rc);
    EXPECT_EQ(1, reads);
}

TEST_F(FakeProcesses, PassesOnTheWalksMessage) {
    for (const char* message : {"Cannot obtain system information.", "Cannot retrieve system version."}) {
        walk_rc = -1;
        walk_error = message;
        const std::pair<item_handler, const char*> keys[] = {{proc_num, "proc.num"}, {proc_info, "proc_info[a.exe]"}};
        for (auto [handler, key] : keys) {
            item_result r = run(handler, key);
            EXPECT_EQ(ITEM_FAIL, last_rc) << key;
            EXPECT_EQ(message, r.message) << key;
        }
    }
}

int64_t fake_second = 100;
int64_t fake_clock() { return fake_second; }

TEST_F(FakeProcesses, ItemsOfOneSecondShareOneWalkAndEachReading) {
    table = {{"a.exe", "u", 0, 2}, {"a.exe", "root", 0, 4}, {"b.exe", "root", 0, 8}};
    struct {
        item_handler handler;
        const char* key;
        double value;
    } items[] = {
        {proc_num, "proc.num", 3},           {proc_num, "proc.num[a.exe]", 2},
        {proc_num, "proc.num[,root]", 2},    {proc_num, "proc.num[b.exe,root]", 1},
        {proc_info, "proc_info[a.exe]", 3},  {proc_info, "proc_info[a.exe,vmsize,max]", 4},
        {proc_info, "proc_info[a.exe,pf]", 3},
    };
    fake_second = 100;
    process_walk_share share(fake_clock);
    for (int second = 0; second < 2; ++second) {
        for (const auto& item : items) {
            item_result r = run(item.handler, item.key);
            ASSERT_EQ(ITEM_OK, last_rc) << item.key;
            EXPECT_DOUBLE_EQ(item.value, item.handler == proc_num ? static_cast<double>(r.value_uint64)
                                                                  : r.value_double)
                << item.key;
        }
        // One walk, with names, though the first item needs none; each owner
        // once, and each figure (vmsize and pf) of each a.exe once: 2, then 3.
        EXPECT_EQ(second + 1, walks);
        EXPECT_EQ(second + 1, named_walks);
        EXPECT_EQ(3 * (second + 1), owner_reads);
        EXPECT_EQ(second == 0 ? 4 : 4 + 6, reads);
        // The next second sees the processes of its own.
        table[2].name = "a.exe";
        items[0].value = 3, items[1].value = 3, items[3].value = 0, items[4].value = 14.0 / 3,
        items[5].value = 8, items[6].value = 14.0 / 3;
        ++fake_second;
    }
}

TEST_F(FakeProcesses, ASharedWalkThatFailsIsTriedAgain) {
    table = {{"a.exe", "u", 0, 1}};
    process_walk_share share(fake_clock);
    walk_rc = -1;
    walk_error = "Cannot obtain system information.";
    run(proc_num, "proc.num[a.exe]");
    EXPECT_EQ(ITEM_FAIL, last_rc);
    walk_rc = 0;
    item_result r = run(proc_num, "proc.num[a.exe]");
    EXPECT_EQ(ITEM_OK, last_rc);
    EXPECT_EQ(1u, r.value_uint64);
    EXPECT_EQ(2, walks);
}

TEST_F(FakeProcesses, WalksAgainOutsideAShare) {
    table = {{"a.exe", "u", 0, 1}};
    {
        process_walk_share share(fake_clock);
        run(proc_num, "proc.num[a.exe]");
        run(proc_num, "proc.num[a.exe]");
    }
    EXPECT_EQ(1, walks);
    run(proc_num, "proc.num[a.exe]");
    run(proc_num, "proc.num[a.exe]");
    EXPECT_EQ(3, walks);
}

TEST(ProcFold, FoldsAsTheFourTypesSay) {
    const double values[] = {5, 2, 8, 1};
    struct {
        proc_fold_type type;
        double expected;
    } cases[] = {{PROC_FOLD_MIN, 1}, {PROC_FOLD_MAX, 8}, {PROC_FOLD_AVG, 4}, {PROC_FOLD_SUM, 16}};
    for (const auto& c : cases) {
        double running = 0;
        for (uint64_t n = 0; n < 4; ++n) running = proc_fold(c.type, n, running, values[n]);
        EXPECT_DOUBLE_EQ(c.expected, running) << c.type;
    }
    // A first value above zero is the minimum, not the starting 0.
    EXPECT_DOUBLE_EQ(7, proc_fold(PROC_FOLD_MIN, 0, 0, 7));
    EXPECT_DOUBLE_EQ(-3, proc_fold(PROC_FOLD_MAX, 0, 0, -3));
}

TEST(ProcAttribute, KnowsEveryWordAndDefaults) {
    const char* words[] = {"vmsize", "wkset", "pf", "ktime", "utime", "gdiobj", "userobj", "io_read_b",
                           "io_read_op", "io_write_b", "io_write_op", "io_other_b", "io_other_op"};
    for (int i = 0; i < 13; ++i) {
        proc_attribute a;
        ASSERT_EQ(0, parse_proc_attribute(words[i], &a)) << words[i];
        EXPECT_EQ(i, static_cast<int>(a)) << words[i];
    }
    proc_attribute a = PROC_PF;
    EXPECT_EQ(0, parse_proc_attribute("", &a));
    EXPECT_EQ(PROC_VMSIZE, a);
    EXPECT_EQ(-1, parse_proc_attribute("io_read", &a));
}

// The real system: this test process is found by its own name and has a size.
TEST(ProcSystem, FindsItsOwnProcess) {
    item_request request;
    item_result all, size;
    ASSERT_EQ(0, parse_item_request("proc.num", &request));
    ASSERT_EQ(ITEM_OK, proc_num(request, all)) << all.message;
    EXPECT_GT(all.value_uint64, 0u);
#ifdef _WIN32
    const char* key = "proc_info[kvrsysinfo_test.exe,wkset,max]";
#else
    const char* key = "proc_info[kvrsysinfo_test,wkset,max]";
#endif
    ASSERT_EQ(0, parse_item_request(key, &request));
    ASSERT_EQ(ITEM_OK, proc_info(request, size)) << size.message;
    EXPECT_GT(size.value_double, 100.0);  // at least 100 kB resident
}

}  // namespace
