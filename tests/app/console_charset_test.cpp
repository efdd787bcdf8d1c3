// The Japanese console texts as each kind of standard error receives them,
// with the built program: a terminal, a pipe or a file in the locale's
// character set (code page 932 bytes unchanged in a Shift_JIS locale, UTF-8
// where the locale cannot hold them or cannot be set), the systemd journal in
// UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cp932.h"
#include "netns.h"
#include "process.h"
#include "pseudo_terminal.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = QUORVALE_MON_PATH;

enum class Stderr { terminal, pipe, journal_file, other_file };

struct CharsetCase {
    const char* name;
    Stderr where;
    const char* locale;  // LC_ALL; null: no locale variable at all
    bool utf8;           // false: code page 932
};

// A Shift_JIS locale, which few machines have: made once with localedef in a
// folder of its own, found through LOCPATH. Empty when glibc cannot make it.
const char* const kShiftJis = "ja_JP.SJIS";
const std::string& shift_jis_locale_path() {
    static TempDir dir;
    static const std::string path = [] {
        ProcessResult r = run_process(
            {"localedef", "-i", "ja_JP", "-f", "SHIFT_JIS", dir.file(kShiftJis)}, {}, 120s);
        // localedef warns (exit 1) about characters Shift_JIS lacks; the
        // locale is written all the same.
        return r.exited && r.exit_status <= 1 && file_exists(dir.file(kShiftJis) + "/LC_CTYPE")
                   ? dir.path()
                   : std::string();
    }();
    return path;
}

const CharsetCase kCases[] = {
    {"TerminalInUtf8Locale", Stderr::terminal, "C.UTF-8", true},
    // Terminals whose locale cannot hold the texts get UTF-8, never code
    // page 932 bytes, which are garbage on a UTF-8 terminal and control codes
    // on an 8-bit one.
    {"TerminalInCLocale", Stderr::terminal, "C", true},
    {"TerminalInPosixLocale", Stderr::terminal, "POSIX", true},
    {"TerminalWithoutLocale", Stderr::terminal, nullptr, true},
    {"TerminalInALocaleNotInstalled", Stderr::terminal, "xx_XX.UTF-8", true},
    {"TerminalInALatin1LocaleNotInstalled", Stderr::terminal, "de_DE.ISO-8859-1", true},
    {"TerminalInShiftJisLocale", Stderr::terminal, kShiftJis, false},
    // Pipes and files as terminals: the locale's character set.
    {"PipeInUtf8Locale", Stderr::pipe, "C.UTF-8", true},
    {"PipeWithoutLocale", Stderr::pipe, nullptr, true},
    {"PipeInCLocale", Stderr::pipe, "C", true},
    {"PipeInShiftJisLocale", Stderr::pipe, kShiftJis, false},
    {"JournalInCLocale", Stderr::journal_file, "C", true},
    {"JournalInShiftJisLocale", Stderr::journal_file, kShiftJis, true},
    // JOURNAL_STREAM left behind by a parent whose standard error was the journal.
    {"FileThatIsNotTheJournal", Stderr::other_file, "C.UTF-8", true},
    {"FileWithoutLocale", Stderr::other_file, nullptr, true},
    {"FileInShiftJisLocale", Stderr::other_file, kShiftJis, false},
};

void PrintTo(const CharsetCase& c, std::ostream* os) {
    *os << c.name;
}

// A terminal shows each line end as CR LF.
std::string on_screen(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (c == '\n') shown += '\r';
        shown += c;
    }
    return shown;
}

std::string journal_stream_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class ConsoleCharsetTest : public testing::TestWithParam<CharsetCase> {
  protected:
    void SetUp() override {
        const char* locale = GetParam().locale;
        if (locale != nullptr && std::string(locale) == kShiftJis) {
            locale_path_ = shift_jis_locale_path();
            if (locale_path_.empty())
                GTEST_SKIP() << "glibc's localedef cannot make ja_JP.SJIS here (no locales data)";
        }
    }

    // A Japanese text as this case's standard error must receive it.
    std::string expected(const std::string& utf8) const {
        std::string text = GetParam().utf8 ? utf8 : cp932(utf8);
        return GetParam().where == Stderr::terminal ? on_screen(text) : text;
    }

    // Runs `argv` with standard error as this case says; `answer` is typed at
    // the prompt (terminal) or is standard input. Returns what standard
    // error received, as `err`.
    ProcessResult run(std::vector<std::string> argv, const std::string& cwd,
                      const std::string& prompt_seen, const std::string& answer) {
        const CharsetCase& c = GetParam();
        ProcessOptions o;
        o.cwd = cwd;
        o.unset_env = {"JOURNAL_STREAM", "LANG", "LANGUAGE", "LC_CTYPE", "LC_MESSAGES"};
        if (c.locale != nullptr) {
            o.env = {"LC_ALL=" + std::string(c.locale)};
            if (std::string(c.locale) == kShiftJis) o.env.push_back("LOCPATH=" + locale_path_);
        } else {
            o.unset_env.push_back("LC_ALL");
        }
        if (c.where == Stderr::terminal) {
            PtyProcess p;
            if (!p.start(argv, o)) return {};
            if (!answer.empty()) {
                // The prompt is on the screen before the operator types.
                EXPECT_TRUE(p.wait_for(prompt_seen, 20s)) << testing::PrintToString(p.screen());
                EXPECT_TRUE(p.type(answer));
            }
            ProcessResult r = p.wait(20s);
            r.err = r.out;
            r.out.clear();
            return r;
        }
        if (c.where == Stderr::pipe) {
            o.stdin_text = answer;
            return run_process(argv, o, 20s);
        }
        // Standard error on a file, opened by a shell so that its device and
        // inode can be named beforehand.
        const std::string file = stderr_dir_.file("stderr");
        const std::string other = stderr_dir_.file("other");
        if (!write_file(file, "") || !write_file(other, "")) return {};
        o.env.push_back("JOURNAL_STREAM=" +
                        journal_stream_of(c.where == Stderr::journal_file ? file : other));
        o.stdin_text = answer;
        std::vector<std::string> shell = {"sh", "-c", "f=$1; shift; exec \"$@\" 2>>\"$f\"", "sh",
                                          file};
        shell.insert(shell.end(), argv.begin(), argv.end());
        ProcessResult r = run_process(shell, o, 20s);
        r.err = read_file(file);
        return r;
    }

    TempDir stderr_dir_;
    std::string locale_path_;
};

TEST_P(ConsoleCharsetTest, UsageText) {
    TempDir cwd;
    ProcessResult r = run({kProgram}, cwd.path(), "", "");
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_status, 8);
    const std::string want = expected(
        "Quorvale_kivarn_lite v1.0\n\n"
        " 使用方法　パラメータ\n"
        "  -m ネットワークに存在する機器をモニターする\n"
        "  -a 登録されていない機器が検出されるとメールで警告を出す　\n"
        "  -i 設定ファイルの編集　\n"
        "  -l 取得した機器の一覧　\n");
    EXPECT_EQ(r.err, want);
}

// Banner, count line and prompt (its count formatted before the conversion),
// then an answer that names no adapter.
TEST_P(ConsoleCharsetTest, DialogueTexts) {
    std::string reason = NetNamespace::unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << "needs a network namespace: " << reason;
    NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    TempDir cwd;
    ASSERT_TRUE(write_file(cwd.file("mac_list.txt"), "02:00:00:00:00:01\r\n"));

    // The adapter list is ASCII and the same for every kind of standard
    // error; it is taken from a plain run.
    ProcessOptions plain;
    plain.cwd = cwd.path();
    plain.env = {"LC_ALL=C.UTF-8"};
    ProcessResult listed = run_process(ns.wrap({kProgram, "-a"}), plain, 20s);
    const std::string head =
        " 不正MACアドレス　検査 スタート.. \n\nMACアドレス(1)を読み込みました\n\n";
    const std::string prompt_start = "モニターするインターフェイス番号を入力してください(1-";
    ASSERT_EQ(listed.err.compare(0, head.size(), head), 0) << listed.err;
    size_t list_end = listed.err.find(prompt_start);
    ASSERT_NE(list_end, std::string::npos);
    const std::string list = listed.err.substr(head.size(), list_end - head.size());
    const int count = static_cast<int>(std::count(list.begin(), list.end(), '\n'));
    ASSERT_GT(count, 0);

    const std::string prompt =
        "モニターするインターフェイス番号を入力してください(1-" + std::to_string(count) + "):";
    const std::string list_shown = GetParam().where == Stderr::terminal ? on_screen(list) : list;
    ProcessResult r = run(ns.wrap({kProgram, "-a"}), cwd.path(), expected(prompt), "nosuch\n");
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_status, 255);
    // On a terminal the typed answer is echoed after the prompt.
    const std::string echo = GetParam().where == Stderr::terminal ? "nosuch\r\n" : "";
    const std::string out_of_range = "\nInterface number out of range.\n\n";
    EXPECT_EQ(r.err,
              expected(" 不正MACアドレス　検査 スタート.. \n\nMACアドレス(1)を読み込みました\n\n") +
                  list_shown + expected(prompt) + echo +
                  (GetParam().where == Stderr::terminal ? on_screen(out_of_range) : out_of_range));
}

INSTANTIATE_TEST_SUITE_P(Table, ConsoleCharsetTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CharsetCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
