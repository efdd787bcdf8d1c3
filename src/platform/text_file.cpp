#include "text_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock.h"

namespace {

constexpr char CTRL_Z = 0x1A;
constexpr char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";
constexpr int BYTE_ORDER_MARK_LEN = 3;
// Links one name may lead through, as many as the kernel follows in a path's
// last part.
constexpr int LINK_HOPS = 40;
// Longest text one text_printf call writes; the program's lines are far shorter.
constexpr int FORMAT_BUFFER_SIZE = 1024;

// Writes everything; `written` counts what reached the file, also on failure.
bool write_all(int fd, const char* data, size_t len, size_t* written) {
    *written = 0;
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
        *written += static_cast<size_t>(n);
    }
    return true;
}

// Takes back the `written` bytes that a failed append left at the end of the
// file (a full disk takes the start of a line and refuses the rest), unless
// another writer has appended after them.
void take_back(int fd, size_t written) {
    off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (end < static_cast<off_t>(written) || fstat(fd, &st) != 0 || st.st_size != end) return;
    // Nothing more can be done when this fails too; the caller reports the write.
    if (ftruncate(fd, end - static_cast<off_t>(written)) != 0) return;
}

// Next byte of the file with CR bytes dropped, or -1 at the end of the file
// (a Ctrl-Z byte included, and every byte after it) or on a read error.
int next_char(text_file* f) {
    for (;;) {
        if (f->at_end) return -1;
        if (f->read_pos == f->read_len) {
            f->block_offset += f->read_len;
            ssize_t n = read(f->fd, f->read_buf, sizeof f->read_buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                f->at_end = true;
                return -1;
            }
            f->read_pos = 0;
            f->read_len = static_cast<int>(n);
            // Some editors start a file with one; it belongs to no value.
            if (f->block_offset == 0 && n >= BYTE_ORDER_MARK_LEN &&
                memcmp(f->read_buf, BYTE_ORDER_MARK, BYTE_ORDER_MARK_LEN) == 0) {
                f->read_pos = BYTE_ORDER_MARK_LEN;
                continue;
            }
        }
        char c = f->read_buf[f->read_pos++];
        if (c == '\r') continue;
        if (c == CTRL_Z) {
            f->at_end = true;
            f->end_mark = f->block_offset + f->read_pos - 1;
            return -1;
        }
        if (c == '\n') f->lines_ended++;
        return static_cast<unsigned char>(c);
    }
}

enum class Lock { taken, held_elsewhere, unavailable };

// Takes the file's exclusive lock, waiting at most `wait_ms` for a holder to
// let go. flock has no time limit of its own, so it is tried without
// blocking at short intervals.
Lock lock_within(int fd, int wait_ms) {
    constexpr long RETRY_NS = 10 * 1000 * 1000;
    const long long start = monotonic_ms();
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
        if (errno != EWOULDBLOCK && errno != EINTR) return Lock::unavailable;
        if (monotonic_ms() - start >= wait_ms) return Lock::held_elsewhere;
        struct timespec pause = {0, RETRY_NS};
        nanosleep(&pause, nullptr);
    }
}

bool is_blank_or_line_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where a trailing end mark starts: the first Ctrl-Z of the run of Ctrl-Z
// bytes, blanks and line ends that ends the file. `size` when there is none
// (or the file cannot be read).
off_t trailing_end_mark(int fd, off_t size) {
    off_t mark = size;
    char buf[512];
    for (off_t pos = size; pos > 0;) {
        size_t n = pos < static_cast<off_t>(sizeof buf) ? static_cast<size_t>(pos) : sizeof buf;
        pos -= static_cast<off_t>(n);
        if (pread(fd, buf, n, pos) != static_cast<ssize_t>(n)) return size;
        for (size_t i = n; i-- > 0;) {
            if (buf[i] == CTRL_Z) {
                mark = pos + static_cast<off_t>(i);
            } else if (!is_blank_or_line_end(buf[i])) {
                return mark;
            }
        }
    }
    return mark;
}

// Readies a file for appending: a trailing end mark is cut, since a reader
// would stop at it and never see the appended lines (it hides only blanks and
// line ends); then tells whether the last line lacks its line end. A file of
// only a byte-order mark has no line.
bool prepare_append(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    off_t size = trailing_end_mark(fd, st.st_size);
    if (size < st.st_size && ftruncate(fd, size) != 0) return false;
    if (size == 0) return false;
    char start[BYTE_ORDER_MARK_LEN];
    if (size == BYTE_ORDER_MARK_LEN && pread(fd, start, sizeof start, 0) == BYTE_ORDER_MARK_LEN &&
        memcmp(start, BYTE_ORDER_MARK, BYTE_ORDER_MARK_LEN) == 0) {
        return false;
    }
    char last = 0;
    if (pread(fd, &last, 1, size - 1) != 1) return false;
    return last != '\n';
}

// The folder `path` stands in: what comes before its last '/', else ".".
void folder_of(const char* path, char (&folder)[PATH_MAX]) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        snprintf(folder, sizeof folder, ".");
    } else if (slash == path) {
        snprintf(folder, sizeof folder, "/");
    } else {
        snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
    }
}

// open(2) that follows a symbolic link only when it belongs to the user the
// watcher runs as, to root or to the owner of the folder it stands in, as the
// kernel's protected_symlinks does in sticky folders: run as root in a
// folder others may write, a link one of them planted must not make the
// watcher append to a file of the system, or show its lines. A refused link
// gives -1 with errno 0 and its owner in *stranger. Each link is checked
// through a handle on the link itself, so what is checked is what is read.
int open_trusted(const char* name, int flags, mode_t mode, uid_t* stranger) {
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s", name) >= static_cast<int>(sizeof path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int hop = 0; hop <= LINK_HOPS; hop++) {
        int fd = open(path, flags | O_NOFOLLOW, mode);
        // A link gives ELOOP; with O_CREAT in a sticky folder, EACCES.
        if (fd >= 0 || (errno != ELOOP && errno != EACCES)) return fd;
        const int refused = errno;
        const int link = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (link < 0) {
            errno = refused;
            return -1;
        }
        char folder[PATH_MAX];
        folder_of(path, folder);
        struct stat link_st;
        struct stat folder_st;
        if (fstatat(link, "", &link_st, AT_EMPTY_PATH) != 0 || stat(folder, &folder_st) != 0 ||
            !S_ISLNK(link_st.st_mode)) {
            close(link);
            errno = refused;
            return -1;
        }
        if (link_st.st_uid != geteuid() && link_st.st_uid != 0 &&
            link_st.st_uid != folder_st.st_uid) {
            close(link);
            *stranger = link_st.st_uid;
            errno = 0;
            return -1;
        }
        char target[PATH_MAX];
        const ssize_t n = readlinkat(link, "", target, sizeof target - 1);
        close(link);
        if (n < 0) return -1;
        target[n] = '\0';
        // A relative target counts from the link's folder.
        const int len = target[0] == '/' ? snprintf(path, sizeof path, "%s", target)
                                         : snprintf(path, sizeof path, "%s/%s", folder, target);
        if (len >= static_cast<int>(sizeof path)) {
            errno = ENAMETOOLONG;
            return -1;
        }
    }
    errno = ELOOP;
    return -1;
}

}  // namespace

bool text_open(text_file* f, const char* name, const char* mode) {
    f->fd = -1;
    f->open_error = 0;
    f->appending = mode[0] == 'a';
    f->last_line_checked = false;
    f->at_end = false;
    f->read_pos = 0;
    f->read_len = 0;
    f->block_offset = 0;
    f->lines_ended = 0;
    f->end_mark = -1;
    f->lock_wait_ms = TEXT_LOCK_WAIT_MS;
    f->written_unlocked = false;
    f->refusal[0] = '\0';
    // O_NONBLOCK so that opening a FIFO without a writer (or a device) cannot
    // hang; such files are turned away below.
    int flags;
    int fd;
    uid_t stranger = 0;
    if (f->appending) {
        // Read access only serves the look at the end of the file; a file we
        // may only write to is still appended to.
        flags = O_RDWR | O_APPEND | O_CREAT;
        fd = open_trusted(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, TEXT_CREATE_MODE,
                          &stranger);
        if (fd < 0 && errno == EACCES) {
            flags = O_WRONLY | O_APPEND | O_CREAT;
            fd = open_trusted(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, TEXT_CREATE_MODE,
                              &stranger);
            f->last_line_checked = true;
        }
    } else {
        flags = O_RDONLY;
        fd = open_trusted(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, &stranger);
    }
    if (fd < 0) {
        f->open_error = errno != 0 ? errno : TEXT_LINK_REFUSED;
        if (errno == 0) {
            snprintf(f->refusal, sizeof f->refusal,
                     "a symbolic link of uid %u, neither this user nor the folder's owner: not "
                     "followed",
                     static_cast<unsigned>(stranger));
        }
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        f->open_error = errno;
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        f->open_error = S_ISDIR(st.st_mode) ? EISDIR : TEXT_NOT_REGULAR;
        close(fd);
        return false;
    }
    if (fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        f->open_error = errno;
        close(fd);
        return false;
    }
    f->fd = fd;
    return true;
}

const char* text_open_error(const text_file* f) {
    if (f->open_error == TEXT_LINK_REFUSED) return f->refusal;
    return f->open_error == TEXT_NOT_REGULAR ? "not a regular file" : strerror(f->open_error);
}

int text_read(char* buf, int size, text_file* f) {
    if (size <= 0) return 0;
    int len = 0;
    while (len < size - 1) {
        int c = next_char(f);
        if (c < 0) break;
        buf[len++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[len] = '\0';
    return len;
}

char* text_gets(char* buf, int size, text_file* f) {
    return text_read(buf, size, f) > 0 ? buf : nullptr;
}

void text_skip_line(text_file* f) {
    for (int c = next_char(f); c >= 0 && c != '\n'; c = next_char(f)) {
    }
}

bool text_read_stopped_early(const text_file* f, text_end_mark* mark) {
    struct stat st;
    if (f->end_mark < 0 || fstat(f->fd, &st) != 0 || st.st_size <= f->end_mark + 1) return false;
    mark->line = f->lines_ended + 1;
    mark->hidden = st.st_size - f->end_mark - 1;
    return true;
}

bool text_append_hidden(const text_file* f, text_end_mark* mark) {
    struct stat st;
    if (!f->appending || fstat(f->fd, &st) != 0) return false;
    const off_t end = trailing_end_mark(f->fd, st.st_size);
    char buf[512];
    long long lines_ended = 0;
    for (off_t pos = 0; pos < end;) {
        size_t n = end - pos < static_cast<off_t>(sizeof buf) ? static_cast<size_t>(end - pos)
                                                              : sizeof buf;
        // Fails on a file we may only write to, which then tells nothing.
        if (pread(f->fd, buf, n, pos) != static_cast<ssize_t>(n)) return false;
        for (size_t i = 0; i < n; i++) {
            if (buf[i] == CTRL_Z) {
                mark->line = lines_ended + 1;
                mark->hidden = st.st_size - (pos + static_cast<off_t>(i)) - 1;
                return true;
            }
            if (buf[i] == '\n') lines_ended++;
        }
        pos += static_cast<off_t>(n);
    }
    return false;
}

bool text_printf(text_file* f, const char* format, ...) {
    char text[FORMAT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int len = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (len < 0 || len >= FORMAT_BUFFER_SIZE) return false;

    // Room for a CR before every LF, and for ending the previous last line.
    char out[2 * FORMAT_BUFFER_SIZE + 2];
    int out_len = 0;
    // Another watcher on the same folder may append between our look at the
    // last line and our write: without the lock both would end that line,
    // leaving an empty one that the next start counts as a station.
    bool locked = false;
    if (f->appending) {
        Lock lock = lock_within(f->fd, f->lock_wait_ms);
        locked = lock == Lock::taken;
        f->written_unlocked = lock == Lock::held_elsewhere;
    }
    if (f->appending && !f->last_line_checked) {
        f->last_line_checked = true;
        if (prepare_append(f->fd)) {
            out[out_len++] = '\r';
            out[out_len++] = '\n';
        }
    }
    for (int i = 0; i < len; i++) {
        if (text[i] == '\n') out[out_len++] = '\r';
        out[out_len++] = text[i];
    }
    size_t written;
    bool whole = write_all(f->fd, out, static_cast<size_t>(out_len), &written);
    int error = errno;
    if (!whole && written > 0) take_back(f->fd, written);
    if (locked) flock(f->fd, LOCK_UN);
    errno = error;
    return whole;
}

int text_close(text_file* f) {
    int fd = f->fd;
    f->fd = -1;
    return close(fd) == 0 ? 0 : -1;
}

void strip_line_end(char* text) {
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
}
