// The command line of the built program, run as a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cp932.h"
#include "process.h"
#include "usage_text.h"

namespace {

const std::string kProgram = QUORVALE_MON_PATH;

std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

struct BadArgs {
    const char* name;
    std::vector<std::string> args;
};

const BadArgs kBadArgs[] = {
    {"NoArgument", {}},           {"LearnThenAlert", {"-m", "-a"}},
    {"LearnTwice", {"-m", "-m"}}, {"EditTwoFiles", {"-i", "-l"}},
    {"UpperCaseLearn", {"-M"}},   {"UpperCaseAlert", {"-A"}},
    {"TrailingSpace", {"-m "}},   {"LeadingSpace", {" -m"}},
    {"MissingHyphen", {"m"}},     {"FurtherCharacters", {"-mx"}},
    {"DoubleHyphen", {"--m"}},    {"HyphenOnly", {"-"}},
    {"EmptyArgument", {""}},      {"OtherOption", {"-h"}},
};

// Keep test names short in the test list.
void PrintTo(const BadArgs& c, std::ostream* os) {
    *os << c.name;
}

class BadArgumentsTest : public testing::TestWithParam<BadArgs> {};

TEST_P(BadArgumentsTest, GiveTheUsageTextAndStatus8) {
    TempDir cwd;
    std::vector<std::string> argv = {kProgram};
    for (const auto& a : GetParam().args) argv.push_back(a);
    // An editor that would leave a trace, should an edit road be taken by mistake.
    ProcessOptions options;
    options.cwd = cwd.path();
    options.env = {"VISUAL=touch"};
    ProcessResult r = run_process(argv, options, std::chrono::seconds(20));
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
    EXPECT_EQ(r.exit_status, 8);
    EXPECT_EQ(r.err, usage_text());
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(dir_entries(cwd.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BadArgumentsTest, testing::ValuesIn(kBadArgs),
                         [](const testing::TestParamInfo<BadArgs>& info) {
                             return std::string(info.param.name);
                         });

TEST(UsageText, HasTheExpectedShape) {
    std::string text = usage_text();
    // The banner is followed by an empty line; lines 4 to 6 end in an
    // ideographic space (U+3000, E3 80 80 in UTF-8) before the line end.
    EXPECT_EQ(text.rfind("Quorvale_kivarn_lite v1.0\n\n ", 0), 0u);
    EXPECT_NE(text.find("\xe3\x80\x80\n  -i "), std::string::npos);
    EXPECT_NE(text.find("\xe3\x80\x80\n  -l "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\xe3\x80\x80\n");
}

// A stand-in editor that records its arguments and working directory.
class EditOptionTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tools_.path().empty());
        ASSERT_FALSE(cwd_.path().empty());
        // The record is written last, after a pause, so that a program that
        // did not wait for its editor ends before the record exists. The
        // editor lets go of the test's pipes at once: only the program's own
        // end then tells the test that the run is over.
        std::string script =
            "#!/bin/sh\n"
            "exec </dev/null >/dev/null 2>&1\n"
            "sleep 0.3\n"
            "pwd -P > '" +
            tools_.file("cwd.tmp") +
            "'\n"
            "printf '%s\\n' \"$@\" > '" +
            tools_.file("args.tmp") +
            "'\n"
            "mv '" +
            tools_.file("cwd.tmp") + "' '" + tools_.file("cwd") +
            "'\n"
            "mv '" +
            tools_.file("args.tmp") + "' '" + tools_.file("args") +
            "'\n"
            "exit \"${EDITOR_STATUS:-0}\"\n";
        for (const char* name : {"editor", "notepad.exe"}) {
            ASSERT_TRUE(write_file(tools_.file(name), script));
            ASSERT_EQ(chmod(tools_.file(name).c_str(), 0755), 0);
        }
    }

    ProcessResult run(const std::string& option, const ProcessOptions& base) {
        ProcessOptions options = base;
        options.cwd = cwd_.path();
        return run_process({kProgram, option}, options, std::chrono::seconds(30));
    }

    std::string real_cwd() const { return std::filesystem::canonical(cwd_.path()).string(); }

    TempDir tools_;
    TempDir cwd_;
};

struct EditCase {
    const char* name;
    const char* option;
    const char* file;
    const char* via;  // "VISUAL", "EDITOR" or "PATH"
};

const EditCase kEditCases[] = {
    {"SettingsThroughVisual", "-i", "quorvale_mon.ini", "VISUAL"},
    {"ListThroughVisual", "-l", "mac_list.txt", "VISUAL"},
    {"SettingsThroughEditor", "-i", "quorvale_mon.ini", "EDITOR"},
    {"ListThroughEditor", "-l", "mac_list.txt", "EDITOR"},
    {"SettingsThroughNotepadOnPath", "-i", "quorvale_mon.ini", "PATH"},
    {"ListThroughNotepadOnPath", "-l", "mac_list.txt", "PATH"},
};

void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

class EditRoadTest : public EditOptionTest, public testing::WithParamInterface<EditCase> {};

TEST_P(EditRoadTest, RunsTheEditorOnTheRelativeFileAndEndsWith0) {
    const EditCase& c = GetParam();
    ProcessOptions options;
    std::string via = c.via;
    if (via == "PATH") {
        options.unset_env = {"VISUAL", "EDITOR"};
        options.env = {"PATH=" + tools_.path() + ":" + std::string(getenv("PATH"))};
    } else {
        if (via == "EDITOR") options.unset_env = {"VISUAL"};
        options.env = {via + "=" + tools_.file("editor")};
    }
    ProcessResult r = run(c.option, options);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
    EXPECT_EQ(r.exit_status, 0);
    // No banner, no usage, nothing at all from the program.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // The editor had ended when the program did.
    ASSERT_TRUE(file_exists(tools_.file("args")));
    EXPECT_EQ(read_file(tools_.file("args")), std::string(c.file) + "\n");
    EXPECT_EQ(read_file(tools_.file("cwd")), real_cwd() + "\n");
    // The program neither reads nor creates the file itself.
    EXPECT_TRUE(dir_entries(cwd_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, EditRoadTest, testing::ValuesIn(kEditCases),
                         [](const testing::TestParamInfo<EditCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(EditOptionTest, AFailingEditorStillEndsWith0) {
    for (const char* option : {"-i", "-l"}) {
        ProcessOptions options;
        options.env = {"VISUAL=" + tools_.file("editor"), "EDITOR_STATUS=3"};
        ProcessResult r = run(option, options);
        ASSERT_TRUE(r.exited) << option;
        EXPECT_EQ(r.exit_status, 0) << option;
        EXPECT_EQ(r.err, "") << option;
        EXPECT_EQ(r.out, "") << option;
        EXPECT_TRUE(file_exists(tools_.file("args"))) << option;
        std::filesystem::remove(tools_.file("args"));
    }
}

// An editor that cannot be started is no edit: the program says which one
// it tried and ends with 127, the shell's "not found", whatever the road.
TEST_F(EditOptionTest, AnEditorThatCannotStartIsAFailure) {
    ASSERT_TRUE(write_file(tools_.file("not-runnable"), "#!/bin/sh\n"));
    TempDir empty_path;
    const struct {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> unset_env;
        std::string tried;
    } cases[] = {
        {"VISUAL names a missing program",
         {"VISUAL=" + tools_.file("no-such-editor")},
         {},
         tools_.file("no-such-editor")},
        {"EDITOR names a file that cannot run",
         {"EDITOR=" + tools_.file("not-runnable")},
         {"VISUAL"},
         tools_.file("not-runnable")},
        {"no vi on PATH", {"PATH=" + empty_path.path()}, {"VISUAL", "EDITOR"}, "vi"},
    };
    for (const auto& c : cases) {
        for (const char* option : {"-i", "-l"}) {
            SCOPED_TRACE(std::string(c.name) + " " + option);
            ProcessOptions options;
            options.env = c.env;
            options.unset_env = c.unset_env;
            ProcessResult r = run(option, options);
            ASSERT_TRUE(r.exited) << describe(r);
            EXPECT_EQ(r.exit_status, 127) << describe(r);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("No editor could be started: tried \"" + c.tried +
                                 "\"; name an installed editor in VISUAL or EDITOR\n"),
                      std::string::npos)
                << describe(r);
            EXPECT_TRUE(dir_entries(cwd_.path()).empty());
        }
    }
}

// The watching options: the banner, an empty line, then straight on to the
// adapter list (no list or settings file here); end of input at the prompt is
// out of range.
struct BannerCase {
    const char* option;
    const char* banner;
};

void PrintTo(const BannerCase& c, std::ostream* os) {
    *os << c.option;
}

class BannerTest : public testing::TestWithParam<BannerCase> {};

TEST_P(BannerTest, ComesFirstFollowedByAnEmptyLine) {
    TempDir cwd;
    ProcessOptions options;
    options.cwd = cwd.path();
    ProcessResult r = run_process({kProgram, GetParam().option}, options, std::chrono::seconds(30));
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
    std::string start = std::string(GetParam().banner) + "\n" + "1. ";
    EXPECT_EQ(r.err.substr(0, start.size()), start);
    const std::string out_of_range = "\nInterface number out of range.\n\n";
    ASSERT_GE(r.err.size(), out_of_range.size());
    EXPECT_EQ(r.err.substr(r.err.size() - out_of_range.size()), out_of_range);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(dir_entries(cwd.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Banners, BannerTest,
                         testing::Values(BannerCase{"-m", "MAC address 収集スタート.. \n"},
                                         BannerCase{"-a", " 不正MACアドレス　検査 スタート.. \n"}),
                         [](const testing::TestParamInfo<BannerCase>& info) {
                             return std::string(info.param.option[1] == 'm' ? "Learn" : "Alert");
                         });

// Run as root in a folder others may write, the watcher refuses a settings
// file or station list that is a link planted by another user, says so and
// ends the start, showing nothing of the file the link names; the folder
// owner's own link is followed as before.
TEST(PlantedLinkTest, IsRefusedAtStartWhileTheOwnersLinkIsFollowed) {
    if (!running_as_root()) GTEST_SKIP() << "links of other users need root to make";
    TempDir top;
    const std::string secret = top.file("shadow");
    ASSERT_TRUE(write_file(secret, "root:$y$j9T$TopSecretHash:19700:0:99999:7:::\n"));
    for (const char* file : {"quorvale_mon.ini", "mac_list.txt"}) {
        for (const uid_t owner : {1001u, 1000u}) {
            SCOPED_TRACE(std::string(file) + " of uid " + std::to_string(owner));
            const std::string shared =
                top.file(std::string("shared-") + file + std::to_string(owner));
            ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
            ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
            ASSERT_EQ(chown(shared.c_str(), 1000, 1000), 0);
            const std::string link = shared + "/" + file;
            ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
            ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
            ProcessOptions options;
            options.cwd = shared;
            ProcessResult r = run_process({kProgram, "-a"}, options, std::chrono::seconds(30));
            ASSERT_TRUE(r.exited) << describe(r);
            EXPECT_EQ(r.exit_status, 255) << describe(r);
            const std::string refusal = std::string("Cannot open ") + file +
                                        " (a symbolic link of uid 1001, neither this user nor "
                                        "the folder's owner: not followed)\n";
            if (owner == 1001) {
                EXPECT_NE(r.err.find(refusal), std::string::npos) << describe(r);
                // Refused before the adapter list.
                EXPECT_EQ(r.err.find("1. "), std::string::npos) << describe(r);
            } else {
                EXPECT_EQ(r.err.find("Cannot open"), std::string::npos) << describe(r);
                EXPECT_NE(r.err.find("Interface number out of range."), std::string::npos)
                    << describe(r);
            }
            EXPECT_EQ(r.err.find("TopSecret"), std::string::npos) << describe(r);
            EXPECT_EQ(read_file(secret), "root:$y$j9T$TopSecretHash:19700:0:99999:7:::\n");
        }
    }
}

// The start as the operator sees it with files that disks, pipes and editors
// leave behind: the watcher still comes to the adapter prompt (and ends there,
// its input being empty), and says only what the files call for.
struct StartCase {
    const char* name;
    bool (*make)(const std::string& dir);
    std::string said;  // between the banner and the adapter list
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

std::string count_text(int count) {
    return std::string("MACアドレス(" + std::to_string(count) + ")を読み込みました\n\n");
}

const StartCase kStartCases[] = {
    // A FIFO nobody writes to used to block the start for good.
    {"FifoListAndSettings",
     [](const std::string& dir) {
         return mkfifo((dir + "/mac_list.txt").c_str(), 0644) == 0 &&
                mkfifo((dir + "/quorvale_mon.ini").c_str(), 0644) == 0;
     },
     ""},
    {"DeviceListAndSettings",
     [](const std::string& dir) {
         return symlink("/dev/zero", (dir + "/mac_list.txt").c_str()) == 0 &&
                symlink("/dev/zero", (dir + "/quorvale_mon.ini").c_str()) == 0;
     },
     ""},
    // Saved by an editor that starts with a byte-order mark, then joined with
    // an older list that ended in Ctrl-Z.
    {"MarkedList",
     [](const std::string& dir) {
         return write_file(dir + "/mac_list.txt",
                           "\xEF\xBB\xBF"
                           "02:00:00:00:00:01\r\n02:00:00:00:00:02\r\n\x1A"
                           "02:00:00:00:00:03\r\n02:00:00:00:00:04\r\n");
     },
     "mac_list.txt: a Ctrl-Z (end-of-file mark) on line 3 ends the reading; 38 bytes after it "
     "were not read\n" +
         count_text(2)},
};

class StartWithOddFilesTest : public testing::TestWithParam<StartCase> {};

TEST_P(StartWithOddFilesTest, ReachesTheAdapterPromptSayingWhatTheFilesCallFor) {
    for (const char* option : {"-m", "-a"}) {
        SCOPED_TRACE(option);
        TempDir cwd;
        ASSERT_TRUE(GetParam().make(cwd.path()));
        ProcessOptions options;
        options.cwd = cwd.path();
        ProcessResult r = run_process({kProgram, option}, options, std::chrono::seconds(20));
        ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.out, "");
        const std::string banner =
            std::string(option[1] == 'm' ? "MAC address 収集スタート.. \n"
                                         : " 不正MACアドレス　検査 スタート.. \n");
        const std::string start = banner + "\n" + GetParam().said + "1. ";
        EXPECT_EQ(r.err.substr(0, start.size()), start);
        EXPECT_NE(r.err.find("\nInterface number out of range.\n"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StartWithOddFilesTest, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.name);
                         });

// A fifth settings line that is no hold-down ends the start, in both watching
// modes, before the adapter list: a set-up failure with its reason.
TEST(BadHoldDown, EndsTheStartWithItsReasonAndStatus255) {
    for (const char* option : {"-a", "-m"}) {
        SCOPED_TRACE(option);
        TempDir cwd;
        ASSERT_TRUE(
            write_file(cwd.file("quorvale_mon.ini"),
                       "mail.example.test\r\nops@x.test\r\nw@x.test\r\nalert\r\n2 hours\r\n"));
        ProcessOptions options;
        options.cwd = cwd.path();
        ProcessResult r = run_process({kProgram, option}, options, std::chrono::seconds(30));
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.out, "");
        const std::string banner = option[1] == 'm' ? "MAC address 収集スタート.. \n"
                                                    : " 不正MACアドレス　検査 スタート.. \n";
        EXPECT_EQ(r.err, banner +
                             "\nquorvale_mon.ini, line 5: \"2 hours\" is no mail hold-down; give a "
                             "whole number of minutes from 0 to 10080, or nothing\n");
        EXPECT_FALSE(file_exists(cwd.file("mac_list.txt")));
    }
}

}  // namespace
