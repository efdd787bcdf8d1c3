/*
 * Sends each console line either byte for byte to standard output or standard error, or as a
 * structured systemd journal entry. setup_journal_streams decides once, per stream, whether that
 * stream is the journal and its socket takes writes; journal_set_interface records the INTERFACE
 * value. Both should run before the first report, or lines go to the streams without that field.
 * report_line and report_station_line both pass through send_line, which looks the kind up in
 * KINDS for its priority, MESSAGE_ID and stream. It builds the journal fields, and if
 * sd_journal_sendv refuses the entry, writes the plain line instead.
 */
#include "platform/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "quorvale_mon.h"

namespace {

// Listed in the man page; never change one, collectors select by them.
const line_kind_info KINDS[] = {
    {"alert", LOG_WARNING, "da69a9c9108842cb8a056c356b63f5e0", true, true},
    {"mail sent", LOG_INFO, "edfd81c8f6d04d5cb368d3a0b6542399", true, true},
    {"mail failed", LOG_ERR, "b0932e5000334213a248627dc0603abe", true, true},
    {"mail held", LOG_INFO, "f7f6b8c2ac9d4900974291fd0ee3f4a6", true, true},
    {"station learned", LOG_NOTICE, "9213d9efccf14d9a9af5f28e0fb470fe", true, true},
    {"frames dropped", LOG_WARNING, "abf05d79607f4542bdeb60af961ee316", false, false},
    {"set-up failed", LOG_ERR, "c6724c23657d4fc0981cf77393ad7e06", false, false},
    {"conflict", LOG_WARNING, "8da087dbc6274d8382ab0d7fbead3194", true, true},
    {"mismatch", LOG_WARNING, "48fd7d3929a249799695701f266937cb", true, true},
    {"router", LOG_WARNING, "fb52fcfdd1e046c796ae54ef2ca14d46", true, true},
    {"moved", LOG_NOTICE, "365c6362bd6d4327ad13cc71ab7ae9a8", true, true},
};

// vsnprintf cuts longer text at 1023 bytes; each field buffer adds 24 bytes for the longest field
// name and its '='.
constexpr int LINE_TEXT_SIZE = 1024;
constexpr const char* JOURNAL_SOCKET = "/run/systemd/journal/socket";

// False until setup_journal_streams runs, so earlier lines go to the streams unchanged.
bool stdout_journal;
bool stderr_journal;
// Empty means no INTERFACE field; longer names are cut to 63 bytes.
char interface_name[64];

}  // namespace

const line_kind_info& line_kind_of(line_kind kind) {
    // KINDS is indexed by the enum value, so its rows must stay in line_kind order.
    return KINDS[kind];
}

bool fd_is_journal(int fd) {
    const char* stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char extra = 0;
    // The trailing %c makes any extra character count as a third match: "8:12345" gives 2 and is
    // accepted, "8:12345x" gives 3 and is refused.
    if (sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void setup_journal_streams() {
    // libsystemd drops an entry in silence when the journal's socket is not
    // there; the stream then keeps every line.
    const bool journal_listens = access(JOURNAL_SOCKET, W_OK) == 0;
    stdout_journal = journal_listens && fd_is_journal(STDOUT_FILENO);
    stderr_journal = journal_listens && fd_is_journal(STDERR_FILENO);
}

void journal_set_interface(const char* name) {
    snprintf(interface_name, sizeof interface_name, "%s", name);
}

namespace {

void send_line(line_kind kind, const char* mac, const char* ip, const char* other_mac,
               const char* format, va_list args) {
    char text[LINE_TEXT_SIZE];
    vsnprintf(text, sizeof text, format, args);
    const line_kind_info& info = line_kind_of(kind);
    FILE* stream = info.on_stdout ? stdout : stderr;
    // Off the journal the text, line ends included, goes out exactly as formatted.
    if (!(info.on_stdout ? stdout_journal : stderr_journal)) {
        fputs(text, stream);
        return;
    }
    // The journal keeps lines: the line ends around the text are the
    // console's layout, not part of the message.
    const char* message = text + strspn(text, "\n");
    // For "\nAlert :MAC IP\n" the message starts at 'A' and len stops before the final '\n'.
    int len = static_cast<int>(strlen(message));
    while (len > 0 && message[len - 1] == '\n') len--;
    // What went to the stream before must come first in the journal too.
    fflush(stream);
    // Nine slots cover the most one entry can carry: three always, two per frame, OTHER_MAC, two
    // for an alert and INTERFACE.
    char fields[9][LINE_TEXT_SIZE + 24];
    struct iovec entry[9];
    int n = 0;
    auto field = [&](const char* name_format, const char* value, int value_len) {
        // iov_len is capped so a cut field never counts bytes beyond its buffer or its NUL.
        int written = snprintf(fields[n], sizeof fields[n], name_format, value_len, value);
        entry[n].iov_base = fields[n];
        entry[n].iov_len = static_cast<size_t>(
            written < static_cast<int>(sizeof fields[n]) ? written : sizeof fields[n] - 1);
        n++;
    };
    // Syslog priorities run 0 to 7, so one digit holds it: LOG_WARNING gives "4".
    char priority[2] = {static_cast<char>('0' + info.priority), '\0'};
    field("MESSAGE=%.*s", message, len);
    field("PRIORITY=%.*s", priority, 1);
    field("MESSAGE_ID=%.*s", info.message_id, static_cast<int>(strlen(info.message_id)));
    // mac and ip go through strlen here, so kinds with per_frame need both as valid strings.
    if (info.per_frame) {
        field("STATION_MAC=%.*s", mac, static_cast<int>(strlen(mac)));
        field("STATION_IP=%.*s", ip, static_cast<int>(strlen(ip)));
    }
    if (other_mac != nullptr)
        field("OTHER_MAC=%.*s", other_mac, static_cast<int>(strlen(other_mac)));
    // Only alerts add current_vendor and current_first_seen; both must be valid strings then.
    if (kind == LINE_ALERT) {
        field("STATION_VENDOR=%.*s", current_vendor, static_cast<int>(strlen(current_vendor)));
        field("STATION_FIRST_SEEN=%.*s", current_first_seen,
              static_cast<int>(strlen(current_first_seen)));
    }
    if (interface_name[0] != '\0')
        field("INTERFACE=%.*s", interface_name, static_cast<int>(strlen(interface_name)));
    // Should the journal not take it, the line still goes out as before.
    if (sd_journal_sendv(entry, n) < 0) fputs(text, stream);
}

}  // namespace

void report_line(line_kind kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Frame lines take the station from current_mac and current_ip and never carry OTHER_MAC.
    send_line(kind, current_mac, current_ip, nullptr, format, args);
    va_end(args);
}

void report_station_line(line_kind kind, const char* mac, const char* ip, const char* other_mac,
                         const char* format, ...) {
    va_list args;
    va_start(args, format);
    send_line(kind, mac, ip, other_mac, format, args);
    va_end(args);
}
