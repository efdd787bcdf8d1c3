// The adapter list and the answer to the prompt. libpcap on Linux describes
// only its pseudo-devices, so the other adapters are named by what an
// operator can check with `ip address`: name, hardware address, IPv4 addresses.
#include "capture/adapter_list.h"

#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "capture/capture.h"
#include "platform/console.h"
#include "quorvale_mon.h"

namespace {

constexpr int ETHER_ADDRESS_LEN = 6;

// Appends `text` after a blank when all of it fits, so that nothing is cut
// in the middle of an address.
void append_word(char* out, size_t size, const char* text) {
    size_t used = strlen(out);
    size_t len = strlen(text);
    if (used + 1 + len >= size) return;
    out[used] = ' ';
    memcpy(out + used + 1, text, len + 1);
}

// Reads a number the way "%d" does from the start of `text` (blanks already
// skipped), but a number too large for an int saturates instead of wrapping
// into the range, and anything that is not a number counts as 0, which the
// range test refuses.
int read_number(const char* text, size_t len) {
    size_t i = 0;
    bool negative = false;
    if (i < len && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    bool any_digit = false;
    for (; i < len && isdigit(static_cast<unsigned char>(text[i])); i++) {
        any_digit = true;
        if (value <= INT_MAX) value = value * 10 + (text[i] - '0');
    }
    if (!any_digit) return 0;
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
    value = negative ? -value : value;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Reads the rest of the line from its first character `c` into `line`,
// without trailing blanks (a CR LF line end included). NUL bytes are kept:
// they are part of the answer, and no name holds one. `*len` is the length;
// false when the line does not fit (its start is still there).
bool read_line(int c, char* line, size_t size, size_t* len) {
    size_t n = 0;
    bool fits = true;
    while (c != EOF && c != '\n') {
        if (n + 1 < size) {
            line[n++] = static_cast<char>(c);
        } else {
            fits = false;
        }
        c = getchar();
    }
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r')) n--;
    line[n] = '\0';
    *len = n;
    return fits;
}

}  // namespace

void describe_adapter(const pcap_if_t* d, char* out, size_t size) {
    // An interface may be named with terminal escape sequences.
    char name[ADAPTER_TEXT_SIZE];
    escape_text(d->name, name, sizeof name);
    if (d->description != nullptr) {
        char description[ADAPTER_TEXT_SIZE];
        escape_text(d->description, description, sizeof description);
        snprintf(out, size, "%s: %s", name, description);
        return;
    }
    snprintf(out, size, "%s", name);
    // libpcap lists the hardware address first, as the packet socket's address.
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
        if (a->addr == nullptr || a->addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(a->addr);
        if (link->sll_halen != ETHER_ADDRESS_LEN) continue;
        char mac[MAC_TEXT_SIZE];
        format_mac_text(link->sll_addr, mac);
        append_word(out, size, mac);
        break;
    }
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
        if (a->addr == nullptr || a->addr->sa_family != AF_INET) continue;
        const auto* inet = reinterpret_cast<const sockaddr_in*>(a->addr);
        char ip[IP_TEXT_SIZE];
        format_ip_text(reinterpret_cast<const u_char*>(&inet->sin_addr.s_addr), ip);
        append_word(out, size, ip);
    }
    if ((d->flags & PCAP_IF_UP) == 0) append_word(out, size, "down");
}

int show_adapters(pcap_if_t* alldevs) {
    int count = 0;
    char text[ADAPTER_TEXT_SIZE];
    for (pcap_if_t* d = alldevs; d != nullptr; d = d->next) {
        fprintf(stderr, "%d. ", ++count);
        describe_adapter(d, text, sizeof text);
        fprintf(stderr, " (%s)\n", text);
    }
    return count;
}

pcap_if_t* read_adapter_choice(pcap_if_t* alldevs, int count, char (&line)[ANSWER_SIZE]) {
    line[0] = '\0';
    int c;
    do {
        c = getchar();
    } while (c != EOF && isspace(c));
    if (c == EOF) return nullptr;

    size_t len = 0;
    bool fits = read_line(c, line, sizeof line, &len);
    // A name first: interfaces may be called "1e0", "+1" or "-dash".
    for (pcap_if_t* d = alldevs; fits && d != nullptr; d = d->next) {
        if (strlen(d->name) == len && memcmp(d->name, line, len) == 0) return d;
    }

    int number = read_number(line, len);
    if (number < 1 || number > count) return nullptr;
    pcap_if_t* chosen = alldevs;
    for (int i = 1; i < number; i++) chosen = chosen->next;
    return chosen;
}
