// The text-file layer on real files in a temporary directory: Windows
// text-mode rules on Linux.
#include "platform/text_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_checks.h"
#include "full_disk.h"
#include "process.h"

namespace {

class TextFileTest : public testing::Test {
  protected:
    std::string path(const std::string& name) const { return dir_.file(name); }

    // Every piece text_gets gives with a buffer of `size` bytes, to the end.
    std::vector<std::string> read_pieces(const std::string& content, int size = 128) {
        EXPECT_TRUE(write_file(path("in.txt"), content));
        text_file f;
        std::vector<std::string> pieces;
        if (!text_open(&f, path("in.txt").c_str(), "r")) {
            ADD_FAILURE() << "cannot open in.txt";
            return pieces;
        }
        std::vector<char> buf(static_cast<size_t>(size));
        while (text_gets(buf.data(), size, &f) != nullptr) pieces.emplace_back(buf.data());
        // The end stays the end.
        EXPECT_EQ(text_gets(buf.data(), size, &f), nullptr);
        EXPECT_EQ(text_close(&f), 0);
        return pieces;
    }

    // Opens `name` in mode "a", writes each text through "%s", closes.
    void append(const std::string& name, const std::vector<std::string>& texts) {
        text_file f;
        ASSERT_TRUE(text_open(&f, path(name).c_str(), "a"));
        for (const auto& t : texts) ASSERT_TRUE(text_printf(&f, "%s", t.c_str()));
        ASSERT_EQ(text_close(&f), 0);
    }

    TempDir dir_;
};

using Pieces = std::vector<std::string>;

const std::string kBom = "\xEF\xBB\xBF";

TEST_F(TextFileTest, WritingTurnsEachLfIntoCrLf) {
    append("out.txt", {"02:00:00:00:00:01\n", "a\n\nb", "\n"});
    EXPECT_EQ(read_file(path("out.txt")), "02:00:00:00:00:01\r\na\r\n\r\nb\r\n");
}

TEST_F(TextFileTest, PrintfFormatsItsArguments) {
    text_file f;
    ASSERT_TRUE(text_open(&f, path("out.txt").c_str(), "a"));
    ASSERT_TRUE(text_printf(&f, "%s %s\n", "02:00:00:00:00:01", "10.0.0.1"));
    ASSERT_TRUE(text_printf(&f, "(%03d)\n", 7));
    ASSERT_EQ(text_close(&f), 0);
    EXPECT_EQ(read_file(path("out.txt")), "02:00:00:00:00:01 10.0.0.1\r\n(007)\r\n");
}

TEST_F(TextFileTest, ReadingDropsEveryCrWhereverItStands) {
    EXPECT_EQ(read_pieces("\rab\r\ncd\n\r\re\rf\r\r\ng"), (Pieces{"ab\n", "cd\n", "ef\n", "g"}));
    EXPECT_EQ(read_pieces("\r\r\r"), Pieces{});
}

TEST_F(TextFileTest, CrLfAndLfLineEndsReadAlike) {
    EXPECT_EQ(read_pieces("one\r\ntwo\nthree\r\n"), (Pieces{"one\n", "two\n", "three\n"}));
}

TEST_F(TextFileTest, CtrlZEndsTheFile) {
    EXPECT_EQ(read_pieces("ab\ncd\x1a"
                          "ef\ngh\n"),
              (Pieces{"ab\n", "cd"}));
    EXPECT_EQ(read_pieces("\x1a"
                          "ab\n"),
              Pieces{});
    EXPECT_EQ(read_pieces("ab\r\n\x1a\r\n"), Pieces{"ab\n"});
}

TEST_F(TextFileTest, AByteOrderMarkAtTheVeryStartIsNoText) {
    struct Case {
        std::string content;
        Pieces pieces;
    };
    const Case cases[] = {
        {kBom + "ab\r\ncd", {"ab\n", "cd"}},
        {kBom, {}},
        {kBom + "\r\n", {"\n"}},
        {kBom + "\x1A" + "ab", {}},
        // Only the very first bytes of the file, and only one mark.
        {"ab\r\n" + kBom + "cd", {"ab\n", kBom + "cd"}},
        {kBom + kBom + "x", {kBom + "x"}},
        {"\r" + kBom + "x", {kBom + "x"}},
        {"\xEF\xBB"
         "x",
         {"\xEF\xBB"
          "x"}},
        {"\xEF\xBB", {"\xEF\xBB"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_pieces(c.content), c.pieces) << testing::PrintToString(c.content);
    }
}

TEST_F(TextFileTest, ReadingTellsHowManyBytesACtrlZHid) {
    struct Case {
        std::string content;
        bool stopped_early;
        long long line;
        long long hidden;
    };
    const Case cases[] = {
        {"ab\r\ncd\r\n", false, 0, 0},
        {"ab\r\n\x1A", false, 0, 0},
        {"ab\r\n\x1A\x1A", true, 2, 1},
        {"ab\r\ncd\x1A\r\nef\r\n", true, 2, 6},
        {"\x1A"
         "ab",
         true, 1, 2},
        {kBom + "a\n\x1A"
                "b",
         true, 2, 1},
        // A lone CR ends no line.
        {"a\rb\n\rc\x1A"
         "d",
         true, 2, 1},
        // The mark beyond the first block read.
        {std::string(600, 'x') + "\n\x1A"
                                 "yz",
         true, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        ASSERT_TRUE(write_file(path("in.txt"), c.content));
        text_file f;
        ASSERT_TRUE(text_open(&f, path("in.txt").c_str(), "r"));
        char buf[128];
        while (text_gets(buf, sizeof buf, &f) != nullptr) {
        }
        text_end_mark mark{};
        EXPECT_EQ(text_read_stopped_early(&f, &mark), c.stopped_early);
        if (c.stopped_early) {
            EXPECT_EQ(mark.line, c.line);
            EXPECT_EQ(mark.hidden, c.hidden);
        }
        EXPECT_EQ(text_close(&f), 0);
    }
}

TEST_F(TextFileTest, EmptyFileGivesNothing) {
    EXPECT_EQ(read_pieces(""), Pieces{});
}

TEST_F(TextFileTest, ReadsAreFgetsStylePiecesOfAtMost127Characters) {
    std::string long_line(300, 'x');
    EXPECT_EQ(read_pieces(long_line + "\r\nend\r\n"),
              (Pieces{std::string(127, 'x'), std::string(127, 'x'), std::string(46, 'x') + "\n",
                      "end\n"}));
    // Exactly 127 characters fill the buffer; the line end comes as a piece of its own.
    EXPECT_EQ(read_pieces(std::string(127, 'y') + "\r\n"), (Pieces{std::string(127, 'y'), "\n"}));
    EXPECT_EQ(read_pieces(std::string(126, 'z') + "\r\n"), Pieces{std::string(126, 'z') + "\n"});
}

TEST_F(TextFileTest, DroppedCrsDoNotCountTowardsAPiece) {
    std::string line;
    for (int i = 0; i < 127; i++) line += "\rq";
    EXPECT_EQ(read_pieces(line + "\r\n"), (Pieces{std::string(127, 'q'), "\n"}));
}

TEST_F(TextFileTest, LinesCrossingTheReadBlockStayWhole) {
    // A CR LF pair split across the layer's 512-byte reads, among many lines.
    std::string content;
    std::vector<std::string> expected;
    for (int i = 0; content.size() < 2000; i++) {
        std::string value =
            "line" + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'v');
        content += value + "\r\n";
        expected.push_back(value + "\n");
    }
    EXPECT_EQ(read_pieces(content), expected);
    // CR and LF both at the end of the first block.
    std::string split = std::string(510, 'a') + "\r\nb\r\n";
    EXPECT_EQ(read_pieces(split, 1024), (Pieces{std::string(510, 'a') + "\n", "b\n"}));
    // CR ends the first block, LF starts the next.
    split = std::string(511, 'a') + "\r\nb\r\n";
    EXPECT_EQ(read_pieces(split, 1024), (Pieces{std::string(511, 'a') + "\n", "b\n"}));
}

TEST_F(TextFileTest, SkipLineDropsTheRestOfTheLine) {
    ASSERT_TRUE(write_file(path("in.txt"), std::string(200, 'x') + "\r\nnext\r\n"));
    text_file f;
    ASSERT_TRUE(text_open(&f, path("in.txt").c_str(), "r"));
    char buf[128];
    ASSERT_NE(text_gets(buf, sizeof buf, &f), nullptr);
    text_skip_line(&f);
    ASSERT_NE(text_gets(buf, sizeof buf, &f), nullptr);
    EXPECT_STREQ(buf, "next\n");
    EXPECT_EQ(text_close(&f), 0);
}

TEST_F(TextFileTest, StripLineEndRemovesOnlyAnEndingLf) {
    const struct {
        const char* line;
        const char* stripped;
    } cases[] = {{"abc\n", "abc"}, {"abc", "abc"}, {"", ""}, {"\n", ""}};
    for (const auto& c : cases) {
        // Exactly the text's size, so that a touch past its end shows.
        std::vector<char> text(c.line, c.line + strlen(c.line) + 1);
        strip_line_end(text.data());
        EXPECT_STREQ(text.data(), c.stripped) << "line \"" << c.line << "\"";
    }
}

TEST_F(TextFileTest, ReadModeNeedsAnExistingFile) {
    text_file f;
    EXPECT_FALSE(text_open(&f, path("missing.txt").c_str(), "r"));
    EXPECT_FALSE(file_exists(path("missing.txt")));
}

TEST_F(TextFileTest, ADirectoryCannotBeOpened) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    text_file f;
    EXPECT_FALSE(text_open(&f, path("sub").c_str(), "r"));
    EXPECT_FALSE(text_open(&f, path("sub").c_str(), "a"));
}

TEST_F(TextFileTest, AppendModeCreatesAMissingFile) {
    text_file f;
    ASSERT_TRUE(text_open(&f, path("new.txt").c_str(), "a"));
    EXPECT_EQ(text_close(&f), 0);
    EXPECT_TRUE(file_exists(path("new.txt")));
    EXPECT_EQ(read_file(path("new.txt")), "");
}

TEST_F(TextFileTest, AppendModeInAMissingDirectoryFails) {
    text_file f;
    EXPECT_FALSE(text_open(&f, path("no/such/dir.txt").c_str(), "a"));
}

TEST_F(TextFileTest, AppendModeNeverTruncatesAndWritesAtTheEnd) {
    ASSERT_TRUE(write_file(path("list.txt"), "AA\r\nBB\n"));
    text_file f;
    ASSERT_TRUE(text_open(&f, path("list.txt").c_str(), "a"));
    ASSERT_EQ(text_close(&f), 0);
    EXPECT_EQ(read_file(path("list.txt")), "AA\r\nBB\n");
    append("list.txt", {"CC\n"});
    append("list.txt", {"DD\n"});
    EXPECT_EQ(read_file(path("list.txt")), "AA\r\nBB\nCC\r\nDD\r\n");
}

TEST_F(TextFileTest, AppendEndsAnUnterminatedLastLineOnceBeforeTheFirstWrite) {
    ASSERT_TRUE(write_file(path("list.txt"), "AA\r\nBB"));
    // Two writes in one opening: the line end goes in before the first only,
    // even though the first leaves its own line open.
    append("list.txt", {"CC", "DD\n"});
    EXPECT_EQ(read_file(path("list.txt")), "AA\r\nBB\r\nCCDD\r\n");
}

TEST_F(TextFileTest, AppendLeavesATerminatedOrEmptyFileAsItIs) {
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"", "CC\r\n"},
        {"AA\r\n", "AA\r\nCC\r\n"},
        {"AA\n", "AA\nCC\r\n"},
        // A lone CR is no line end: the line is ended as usual.
        {"AA\r", "AA\r\r\nCC\r\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file(path("f.txt"), c.before));
        append("f.txt", {"CC\n"});
        EXPECT_EQ(read_file(path("f.txt")), c.after)
            << "before: " << testing::PrintToString(c.before);
    }
}

// The end mark that only blanks and line ends follow is cut with them: the
// reader stops at it anyway, and would never see what is appended after it.
TEST_F(TextFileTest, AppendCutsATrailingEndMarkWithTheBlanksAfterIt) {
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"AA\r\n\x1A", "AA\r\nCC\r\n"},
        {"AA\r\n\x1A\x1A", "AA\r\nCC\r\n"},
        {"AA\r\n\x1A\r\n\r\n \t\x1A\r\n", "AA\r\nCC\r\n"},
        {"AA\x1A \r\n", "AA\r\nCC\r\n"},
        // Blanks before the mark are read, so they stay.
        {"AA  \x1A\r\n", "AA  \r\nCC\r\n"},
        {"\x1A\r\n", "CC\r\n"},
        // Without a mark, blank lines are the operator's and stay.
        {"AA\r\n\r\n", "AA\r\n\r\nCC\r\n"},
        // A file of only a byte-order mark has no line to end.
        {kBom, kBom + "CC\r\n"},
        {kBom + "\x1A", kBom + "CC\r\n"},
        {kBom + "AA", kBom + "AA\r\nCC\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.before));
        ASSERT_TRUE(write_file(path("f.txt"), c.before));
        text_file f;
        ASSERT_TRUE(text_open(&f, path("f.txt").c_str(), "a"));
        text_end_mark mark{};
        EXPECT_FALSE(text_append_hidden(&f, &mark));
        ASSERT_TRUE(text_printf(&f, "CC\n"));
        ASSERT_EQ(text_close(&f), 0);
        EXPECT_EQ(read_file(path("f.txt")), c.after);
    }
}

TEST_F(TextFileTest, AppendTellsWhenACtrlZWouldHideTheText) {
    struct Case {
        std::string content;
        long long line;
        long long hidden;
    };
    const Case cases[] = {
        {"AA\r\n\x1A"
         "BB\r\n",
         2, 4},
        {"AA\r\n\x1A"
         "BB\r\n\x1A",
         2, 5},
        {"AA\r\nBB\x1A\r\n\x1A\r\n"
         "CC",
         2, 7},
        {"\x1A"
         "x",
         1, 1},
        {std::string(700, 'x') + "\n\n\x1A"
                                 "x\r\n",
         3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        ASSERT_TRUE(write_file(path("f.txt"), c.content));
        text_file f;
        ASSERT_TRUE(text_open(&f, path("f.txt").c_str(), "a"));
        text_end_mark mark{};
        ASSERT_TRUE(text_append_hidden(&f, &mark));
        EXPECT_EQ(mark.line, c.line);
        EXPECT_EQ(mark.hidden, c.hidden);
        ASSERT_EQ(text_close(&f), 0);
        // Asking changes nothing.
        EXPECT_EQ(read_file(path("f.txt")), c.content);
    }
}

// A FIFO would block the open (read) or swallow the lines (append), a device
// the same or worse: neither opens, and the open never waits.
TEST_F(TextFileTest, OnlyRegularFilesOpen) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/null", path("null").c_str()), 0);
    ASSERT_EQ(symlink(path("fifo").c_str(), path("to-fifo").c_str()), 0);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string reason;
    };
    const Case cases[] = {
        {"fifo", "not a regular file"},    {"null", "not a regular file"},
        {"to-fifo", "not a regular file"}, {"sub", strerror(EISDIR)},
        {"missing/x", strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"r", "a"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            text_file f;
            EXPECT_FALSE(text_open(&f, path(c.name).c_str(), mode));
            EXPECT_EQ(text_open_error(&f), c.reason);
        }
    }

    // A link to a regular file is that file, in both modes.
    ASSERT_TRUE(write_file(path("real.txt"), "AA\r\n"));
    ASSERT_EQ(symlink(path("real.txt").c_str(), path("link.txt").c_str()), 0);
    append("link.txt", {"BB\n"});
    EXPECT_EQ(read_file(path("real.txt")), "AA\r\nBB\r\n");
    text_file f;
    ASSERT_TRUE(text_open(&f, path("link.txt").c_str(), "r"));
    char buf[128];
    ASSERT_NE(text_gets(buf, sizeof buf, &f), nullptr);
    EXPECT_STREQ(buf, "AA\n");
    EXPECT_EQ(text_close(&f), 0);
}

// Run as root in a folder others may write (here sticky and world-writable,
// owned by uid 1000, like a shared drop folder), a link is followed only
// when it is the folder owner's or root's: one planted by uid 1001 is
// refused in both modes, and the file it names is neither read nor written.
// The same holds for each link a chain goes through.
TEST_F(TextFileTest, ALinkAnotherUserCouldHavePlantedIsNotFollowed) {
    if (!running_as_root()) GTEST_SKIP() << "links of other users need root to make";
    const uid_t kOwner = 1000;
    const uid_t kOther = 1001;
    const std::string shared = path("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chown(shared.c_str(), kOwner, kOwner), 0);
    const std::string system_file = path("passwd");
    ASSERT_TRUE(write_file(system_file, "daemon:x:1:1\n"));
    auto link_as = [&](const std::string& target, const std::string& name, uid_t owner) {
        const std::string at = shared + "/" + name;
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << name;
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << name;
    };
    link_as(system_file, "planted", kOther);
    link_as(system_file, "owners", kOwner);
    link_as(system_file, "roots", 0);
    link_as("planted", "owners-to-planted", kOwner);
    link_as("owners", "owners-to-owners", kOwner);

    const struct {
        const char* name;
        bool followed;
    } cases[] = {
        {"planted", false},           {"owners", true},           {"roots", true},
        {"owners-to-planted", false}, {"owners-to-owners", true},
    };
    for (const auto& c : cases) {
        for (const char* mode : {"r", "a"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            const std::string before = read_file(system_file);
            text_file f;
            const bool opened = text_open(&f, (shared + "/" + c.name).c_str(), mode);
            EXPECT_EQ(opened, c.followed);
            if (opened) {
                if (mode[0] == 'a') {
                    EXPECT_TRUE(text_printf(&f, "%s\n", c.name));
                }
                EXPECT_EQ(text_close(&f), 0);
                continue;
            }
            EXPECT_EQ(std::string(text_open_error(&f)),
                      "a symbolic link of uid 1001, neither this user nor the folder's owner: "
                      "not followed");
            EXPECT_EQ(read_file(system_file), before);
        }
    }
    // Only the links that were followed wrote to the file they name.
    EXPECT_EQ(read_file(system_file), "daemon:x:1:1\nowners\r\nroots\r\nowners-to-owners\r\n");
}

// A full disk takes the start of a line and refuses the rest; the layer takes
// the start back, so the file holds whole lines only and reads as before.
TEST_F(TextFileTest, AFullDiskLeavesNoFragment) {
    const std::string reason = full_disk_unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string lines;  // 215 lines of 19 bytes: 11 bytes left in the page
    for (int i = 0; i < 215; i++) {
        char line[32];
        snprintf(line, sizeof line, "02:00:00:00:00:%02X\r\n", i);
        lines += line;
    }
    ASSERT_EQ(lines.size(), 4085u);
    struct Case {
        const char* name;
        std::string before;
        std::string after_failure;  // the trailing end mark stays cut
    };
    const Case cases[] = {
        {"ended.txt", lines, lines},
        {"unended.txt", lines + "02:00", lines + "02:00"},
        {"marked.txt", lines + "\x1A", lines},
    };
    EXPECT_EXIT(
        {
            ChildChecks check;
            const std::string mounted = mount_small_tmpfs(dir_.path(), "64k");
            check.equal("mount", mounted, std::string());
            if (!mounted.empty()) check.finish();
            for (const Case& c : cases) write_file(path(c.name), c.before);
            check.equal("fill", fill_disk(dir_.path()), std::string());
            for (const Case& c : cases) {
                text_file f;
                if (!text_open(&f, path(c.name).c_str(), "a")) continue;
                errno = 0;
                check.equal(c.name, text_printf(&f, "%s\n", "02:00:5E:00:00:01"), false);
                check.equal(c.name, std::string(strerror(errno)), std::string(strerror(ENOSPC)));
                text_close(&f);
                check.equal(c.name, read_file(path(c.name)), c.after_failure);
            }
            // Once there is room again, the same line goes in whole.
            unlink(path("filler").c_str());
            for (const Case& c : cases) {
                append(c.name, {"02:00:5E:00:00:01\n"});
                const std::string ended = c.name == std::string("unended.txt") ? "\r\n" : "";
                check.equal(c.name, read_file(path(c.name)),
                            c.after_failure + ended + "02:00:5E:00:00:01\r\n");
            }
            check.finish();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TextFileTest, AppendWithoutWritingChangesNothing) {
    ASSERT_TRUE(write_file(path("list.txt"), "AA\r\nBB"));
    text_file f;
    ASSERT_TRUE(text_open(&f, path("list.txt").c_str(), "a"));
    ASSERT_EQ(text_close(&f), 0);
    EXPECT_EQ(read_file(path("list.txt")), "AA\r\nBB");
}

TEST_F(TextFileTest, AppendedFileReadsBackAsWritten) {
    ASSERT_TRUE(write_file(path("list.txt"), "AA"));
    append("list.txt", {"BB\n", "CC\n"});
    EXPECT_EQ(read_pieces(read_file(path("list.txt"))), (Pieces{"AA\n", "BB\n", "CC\n"}));
}

}  // namespace
