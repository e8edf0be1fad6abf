// The service items over a made-up service manager, the two state mappings
// and the real system's answer.
#include "kvrsysinfo/common/services.h"

#include <gtest/gtest.h>

#include "kvrsysinfo/unit_helpers.h"
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

class FakeManager : public ::testing::Test {
protected:
    std::vector<service_entry> table;
    bool manager_fails = false;
    bool asked_type = false;
    std::string asked_name;
    service_platform platform;

    void SetUp() override {
        platform.query_state = [this](const std::string& name, unsigned* code, std::string* error) {
            if (manager_fails) {
                *error = "Cannot obtain system information.";
                return -1;
            }
            asked_name = name;
            *code = SERVICE_CODE_NOT_FOUND;
            for (const service_entry& e : table)
                if (e.name == name) *code = e.state;
            return 0;
        };
        platform.enumerate = [this](bool with_type, std::vector<service_entry>* entries, std::string* error) {
            if (manager_fails) {
                *error = "Cannot obtain system information.";
                return -1;
            }
            asked_type = with_type;
            *entries = table;
            return 0;
        };
        set_service_platform(&platform);
    }
    void TearDown() override { set_service_platform(nullptr); }

    item_result run(item_handler handler, const char* key) {
        item_result result;
        last_rc = run_handler(handler, key, result);
        return result;
    }
    int last_rc = -1;
};

TEST_F(FakeManager, ListsServicesThatPassTheFilters) {
    table = {{"Spooler", SERVICE_START_AUTOMATIC, SERVICE_CODE_RUNNING},
             {"wuauserv", SERVICE_START_AUTOMATIC, SERVICE_CODE_STOPPED},
             {"Fax", SERVICE_START_MANUAL, SERVICE_CODE_STOPPED},
             {"Themes", SERVICE_START_DISABLED, SERVICE_CODE_PAUSED},
             {"Boot", SERVICE_START_OTHER, SERVICE_CODE_START_PENDING},
             {"Odd", SERVICE_START_MANUAL, SERVICE_CODE_UNKNOWN}};
    struct {
        const char* key;
        const char* text;
        bool with_type;
    } cases[] = {
        {"services", "Spooler\nwuauserv\nFax\nThemes\nBoot\n", false},
        {"services[all,all]", "Spooler\nwuauserv\nFax\nThemes\nBoot\n", false},
        {"services[automatic]", "Spooler\nwuauserv\n", true},
        {"services[automatic,stopped]", "wuauserv\n", true},
        {"services[manual]", "Fax\n", true},
        {"services[disabled,paused]", "Themes\n", true},
        {"services[,started]", "Spooler\nThemes\nBoot\n", false},
        {"services[,start_pending]", "Boot\n", false},
        {"services[,running]", "Spooler\n", false},
        {"services[,stop_pending]", "0", false},
        {"services[manual,running]", "0", true},
        {"services[,,Spooler]", "wuauserv\nFax\nThemes\nBoot\n", false},
        {"services[,,spooler]", "Spooler\nwuauserv\nFax\nThemes\nBoot\n", false},
        {"services[,,\"Spooler,Fax,Boot\"]", "wuauserv\nThemes\n", false},
        {"services[automatic,,Spooler]", "wuauserv\n", true},
    };
    for (const auto& c : cases) {
        item_result r = run(services, c.key);
        ASSERT_EQ(ITEM_OK, last_rc) << c.key;
        EXPECT_EQ(RESULT_STRING, r.types) << c.key;
        EXPECT_EQ(c.text, r.value_string) << c.key;
        EXPECT_EQ(c.with_type, asked_type) << c.key;
    }
}

TEST_F(FakeManager, AnswersTheStateOfOneService) {
    table = {{"Spooler", SERVICE_START_AUTOMATIC, SERVICE_CODE_RUNNING},
             {"Fax", SERVICE_START_MANUAL, SERVICE_CODE_UNKNOWN}};
    struct {
        const char* key;
        uint64_t code;
    } cases[] = {{"service_state[Spooler]", 0}, {"service_state[Fax]", 7}, {"service_state[Nothing]", 255}};
    for (const auto& c : cases) {
        item_result r = run(service_state, c.key);
        ASSERT_EQ(ITEM_OK, last_rc) << c.key;
        EXPECT_EQ(c.code, r.value_uint64) << c.key;
    }
}

TEST_F(FakeManager, ReportsEveryFailureWithItsMessage) {
    const refusal bad_parameters[] = {
        {service_state, "service_state[a,b]", "Too many parameters."},
        {service_state, "service_state", "Invalid first parameter."},
        {service_state, "service_state[]", "Invalid first parameter."},
        {services, "services[a,b,c,d]", "Too many parameters."},
        {services, "services[auto]", "Invalid first parameter."},
        {services, "services[Automatic]", "Invalid first parameter."},
        {services, "services[,run]", "Invalid second parameter."},
        {services, "services[all,Stopped]", "Invalid second parameter."},
    };
    expect_refusals(bad_parameters);
    manager_fails = true;
    const refusal no_manager[] = {
        {service_state, "service_state[Spooler]", "Cannot obtain system information."},
        {services, "services", "Cannot obtain system information."},
    };
    expect_refusals(no_manager);
}

TEST(ServiceStates, MapWindowsStatesAndStartTypes) {
    // SERVICE_STOPPED 1 … SERVICE_PAUSED 7.
    const unsigned codes[] = {7, 6, 2, 5, 0, 4, 3, 1, 7};
    for (unsigned long state = 0; state <= 8; ++state)
        EXPECT_EQ(codes[state], win32_service_state_code(state)) << state;
    EXPECT_EQ(SERVICE_START_OTHER, win32_service_start_type(0));  // boot
    EXPECT_EQ(SERVICE_START_AUTOMATIC, win32_service_start_type(2));
    EXPECT_EQ(SERVICE_START_MANUAL, win32_service_start_type(3));
    EXPECT_EQ(SERVICE_START_DISABLED, win32_service_start_type(4));
}

TEST(ServiceStates, MapSystemdUnitStates) {
    struct {
        const char* active;
        const char* sub;
        unsigned code;
    } cases[] = {
        {"active", "running", 0},      {"active", "exited", 0},        {"reloading", "reload", 0},
        {"activating", "start-pre", 2}, {"activating", "auto-restart", 2}, {"failed", "auto-restart", 2},
        {"deactivating", "stop-sigterm", 5}, {"inactive", "dead", 6}, {"failed", "failed", 6},
        {"maintenance", "", 7},        {"", "", 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.code, systemd_service_state_code(c.active, c.sub)) << c.active << "/" << c.sub;
    struct {
        const char* state;
        service_start_type type;
    } types[] = {
        {"enabled", SERVICE_START_AUTOMATIC}, {"enabled-runtime", SERVICE_START_AUTOMATIC},
        {"disabled", SERVICE_START_MANUAL},   {"static", SERVICE_START_MANUAL},
        {"indirect", SERVICE_START_MANUAL},   {"masked", SERVICE_START_DISABLED},
        {"masked-runtime", SERVICE_START_DISABLED}, {"bad", SERVICE_START_OTHER},
        {"", SERVICE_START_OTHER},
    };
    for (const auto& t : types) EXPECT_EQ(t.type, systemd_service_start_type(t.state)) << t.state;
}

// The real system: Wine has a service manager; this Linux machine runs no
// systemd, so the items report a manager that cannot be opened.
TEST(ServiceSystem, AnswersFromTheRealManager) {
    item_request request;
    item_result state, list;
    ASSERT_EQ(0, parse_item_request("service_state[kvr_no_such_service_4711]", &request));
    int state_rc = service_state(request, state);
    ASSERT_EQ(0, parse_item_request("services", &request));
    int list_rc = services(request, list);
#ifdef _WIN32
    EXPECT_EQ(ITEM_OK, state_rc) << state.message;
    EXPECT_EQ(255u, state.value_uint64);
    EXPECT_EQ(ITEM_OK, list_rc) << list.message;
    EXPECT_FALSE(list.value_string.empty());
#else
    if (access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd runs here";
    EXPECT_EQ(ITEM_FAIL, state_rc);
    EXPECT_EQ("Cannot obtain system information.", state.message);
    EXPECT_EQ(ITEM_FAIL, list_rc);
    EXPECT_EQ("Cannot obtain system information.", list.message);
#endif
}

}  // namespace
