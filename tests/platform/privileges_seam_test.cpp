// The privilege drop reads back what the kernel says the process holds, so a
// drop refused in silence ends the watcher instead of leaving it with its
// privileges. The refusal is pretended by a stand-in prctl: on a real machine
// it takes a seccomp filter or a container runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_prctl.h"
#include "platform/privileges.h"
#include "process.h"

namespace {

struct PrivilegeCase {
    const char* name;
    FakePrctl fake;
    int exit_status;
    const char* message;  // the end of standard error; empty: nothing said
};

void PrintTo(const PrivilegeCase& c, std::ostream* os) {
    *os << c.name;
}

const PrivilegeCase kCases[] = {
    {"DropThatTakesIsSilent", {}, 0, ""},
    {"BoundingSetLeftAsItWas",
     {true, false},
     255,
     "\nUnable to give up privileges after capture set-up: the bounding set was not emptied\n"},
    {"NoNewPrivilegesNotSet",
     {false, true},
     255,
     "\nUnable to give up privileges after capture set-up: no-new-privileges is not set\n"},
};

class PrivilegeReadBackTest : public testing::TestWithParam<PrivilegeCase> {};

TEST_P(PrivilegeReadBackTest, EndsWith255WhenTheDropDidNotTake) {
    if (!running_as_root()) GTEST_SKIP() << "needs root: only root holds capabilities to drop";
    const PrivilegeCase& c = GetParam();
    const testing::Matcher<const std::string&> said =
        c.message[0] == '\0' ? testing::Matcher<const std::string&>(testing::Eq(""))
                             : testing::EndsWith(c.message);
    EXPECT_EXIT(
        {
            fake_prctl() = c.fake;
            give_up_privileges();
            _exit(0);
        },
        testing::ExitedWithCode(c.exit_status), said);
}

INSTANTIATE_TEST_SUITE_P(Table, PrivilegeReadBackTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PrivilegeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
