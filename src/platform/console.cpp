#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "journal.h"

namespace {

char stdout_buffer[BUFSIZ];

// The longest console text is a usage line of some sixty bytes.
constexpr int CONSOLE_TEXT_SIZE = 512;
// Code page 932 takes one or two bytes a character; no target takes more
// than four bytes, or a shift sequence, for each.
constexpr int CONVERTED_TEXT_SIZE = CONSOLE_TEXT_SIZE * 4;
const iconv_t NO_CONVERTER = reinterpret_cast<iconv_t>(-1);

// Open for the whole run when the console wants another character set.
iconv_t console_converter = NO_CONVERTER;

// Whether `charset` can hold the console texts: a Japanese word in it.
bool holds_japanese(const char* charset) {
    iconv_t probe = iconv_open(charset, "CP932");
    if (probe == NO_CONVERTER) return false;
    char text[] = "\x83\x58\x83\x5E\x81\x5B\x83\x67";  // スタート
    char out[32];
    char* in = text;
    size_t in_left = sizeof text - 1;
    char* at = out;
    size_t out_left = sizeof out;
    bool held = iconv(probe, &in, &in_left, &at, &out_left) != static_cast<size_t>(-1);
    iconv_close(probe);
    return held;
}

// Names glibc gives code page 932 and the Shift_JIS it extends.
bool is_code_page_932(const char* charset) {
    static const char* const names[] = {"SHIFT_JIS",   "SHIFT-JIS", "SJIS",   "CP932",
                                        "WINDOWS-31J", "MS_KANJI",  "IBM-943"};
    for (const char* name : names) {
        if (strcasecmp(charset, name) == 0) return true;
    }
    return false;
}

// A directory passes the execute test too, but the shell cannot run it.
bool is_program(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

bool on_path(const char* program) {
    const char* path = getenv("PATH");
    if (path == nullptr) return false;
    char candidate[PATH_MAX];
    // Every entry counts, an empty last one (a trailing colon) included.
    for (;;) {
        const char* end = strchr(path, ':');
        size_t dir_len = end ? static_cast<size_t>(end - path) : strlen(path);
        // An empty PATH entry means the working directory.
        int n = dir_len == 0 ? snprintf(candidate, sizeof candidate, "./%s", program)
                             : snprintf(candidate, sizeof candidate, "%.*s/%s",
                                        static_cast<int>(dir_len), path, program);
        if (n > 0 && n < static_cast<int>(sizeof candidate) && is_program(candidate)) return true;
        if (end == nullptr) break;
        path = end + 1;
    }
    return false;
}

const char* choose_editor() {
    const char* editor = getenv("VISUAL");
    if (editor != nullptr && *editor != '\0') return editor;
    editor = getenv("EDITOR");
    if (editor != nullptr && *editor != '\0') return editor;
    if (on_path("notepad.exe")) return "notepad.exe";
    return "vi";
}

}  // namespace

void open_missing_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one: the ones below are open.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) close(opened);
    }
}

void setup_console_streams() {
    setvbuf(stderr, nullptr, _IONBF, 0);
    setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
}

void setup_console_charset() {
    char charset[64] = "";
    if (fd_is_journal(STDERR_FILENO)) {
        snprintf(charset, sizeof charset, "UTF-8");
    } else {
        // A pipe or a file gets what a terminal gets: on Linux every program
        // writes its locale's character set wherever its output goes.
        if (setlocale(LC_CTYPE, "") != nullptr) {
            snprintf(charset, sizeof charset, "%s", nl_langinfo(CODESET));
        }
        // Only the console texts follow the locale; everything else keeps
        // the "C" behaviour it was written and tested for.
        setlocale(LC_CTYPE, "C");
        // The texts are held in code page 932: a Shift_JIS locale gets their
        // bytes as they are, as the Windows program wrote them.
        if (is_code_page_932(charset)) return;
        // No locale (ssh without forwarding, cron, env -i), C or Latin-1:
        // code page 932 bytes would be garbage on a UTF-8 terminal, and
        // control codes on an 8-bit one. UTF-8 is what Linux reads today.
        if (charset[0] == '\0' || !holds_japanese(charset)) {
            snprintf(charset, sizeof charset, "UTF-8");
        }
    }
    console_converter = iconv_open(charset, "CP932");
}

int console_printf(const char* format, ...) {
    char text[CONSOLE_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return n;
    size_t len = n < CONSOLE_TEXT_SIZE ? static_cast<size_t>(n) : sizeof text - 1;

    if (console_converter != NO_CONVERTER) {
        char converted[CONVERTED_TEXT_SIZE];
        char* in = text;
        size_t in_left = len;
        char* out = converted;
        size_t out_left = sizeof converted;
        iconv(console_converter, nullptr, nullptr, nullptr, nullptr);
        // A text the character set cannot hold goes out as it stands.
        if (iconv(console_converter, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1) &&
            iconv(console_converter, nullptr, nullptr, &out, &out_left) !=
                static_cast<size_t>(-1)) {
            size_t converted_len = sizeof converted - out_left;
            if (fwrite(converted, 1, converted_len, stderr) != converted_len) return -1;
            return static_cast<int>(converted_len);
        }
    }
    if (fwrite(text, 1, len, stderr) != len) return -1;
    return static_cast<int>(len);
}

void escape_text(const char* text, char* out, size_t size) {
    escape_bytes(text, strlen(text), out, size);
}

void escape_bytes(const char* text, size_t len, char* out, size_t size) {
    static const char HEX[] = "0123456789abcdef";
    size_t used = 0;
    const unsigned char* end = reinterpret_cast<const unsigned char*>(text) + len;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p < end; p++) {
        char piece[4];
        size_t n = 0;
        if (*p < 0x20 || *p >= 0x7F) {
            piece[0] = '\\', piece[1] = 'x', piece[2] = HEX[*p >> 4], piece[3] = HEX[*p & 0x0F];
            n = 4;
        } else if (*p == '\\') {
            piece[0] = piece[1] = '\\';
            n = 2;
        } else {
            piece[0] = static_cast<char>(*p);
            n = 1;
        }
        if (used + n >= size) break;
        memcpy(out + used, piece, n);
        used += n;
    }
    out[used] = '\0';
}

bool editor_command(const char* file, char* out, int size) {
    int n = snprintf(out, static_cast<size_t>(size), "%s %s", choose_editor(), file);
    return n > 0 && n < size;
}

bool run_editor(const char* file) {
    char command[4096];
    // The shell's own statuses for a command it could not find (127) or
    // run (126); system() gives 127 too when there is no shell at all.
    int status = -1;
    if (editor_command(file, command, sizeof command)) status = system(command);
    const bool started =
        status != -1 &&
        !(WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127));
    if (!started) {
        char shown[256];
        escape_text(choose_editor(), shown, sizeof shown);
        fprintf(stderr,
                "No editor could be started: tried \"%s\"; name an installed editor in VISUAL or "
                "EDITOR\n",
                shown);
    }
    return started;
}
