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
#include "quorvale_mon.h"

namespace {

constexpr int ETHER_ADDRESS_LEN = 6;
// Longer than any device name; a longer answer names no adapter.
constexpr int NAME_ANSWER_SIZE = 256;

// Appends `text` after a blank when all of it fits, so that nothing is cut
// in the middle of an address.
void append_word(char* out, size_t size, const char* text) {
    size_t used = strlen(out);
    size_t len = strlen(text);
    if (used + 1 + len >= size) return;
    out[used] = ' ';
    memcpy(out + used + 1, text, len + 1);
}

// Reads the rest of a number the way "%d" does, from its first character `c`,
// but a number too large for an int saturates instead of wrapping into the
// range, and a sign without digits counts as 0, which the range test refuses.
int read_number(int c) {
    bool negative = c == '-';
    if (c == '-' || c == '+') c = getchar();
    long long value = 0;
    bool any_digit = false;
    while (c != EOF && isdigit(c)) {
        any_digit = true;
        if (value <= INT_MAX) value = value * 10 + (c - '0');
        c = getchar();
    }
    if (c != EOF) ungetc(c, stdin);
    if (!any_digit) return 0;
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
    value = negative ? -value : value;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Reads the rest of the line from its first character `c` into `name`, without
// trailing blanks (a CR LF line end included); false when it does not fit.
bool read_name(int c, char* name, size_t size) {
    size_t len = 0;
    bool fits = true;
    while (c != EOF && c != '\n') {
        if (len + 1 < size) {
            name[len++] = static_cast<char>(c);
        } else {
            fits = false;
        }
        c = getchar();
    }
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t' || name[len - 1] == '\r')) {
        len--;
    }
    name[len] = '\0';
    return fits;
}

}  // namespace

void describe_adapter(const pcap_if_t* d, char* out, size_t size) {
    if (d->description != nullptr) {
        snprintf(out, size, "%s: %s", d->name, d->description);
        return;
    }
    snprintf(out, size, "%s", d->name);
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

pcap_if_t* read_adapter_choice(pcap_if_t* alldevs, int count) {
    int c;
    do {
        c = getchar();
    } while (c != EOF && isspace(c));
    if (c == EOF) return nullptr;

    if (isdigit(c) || c == '-' || c == '+') {
        int number = read_number(c);
        if (number < 1 || number > count) return nullptr;
        pcap_if_t* chosen = alldevs;
        for (int i = 1; i < number; i++) chosen = chosen->next;
        return chosen;
    }

    char name[NAME_ANSWER_SIZE];
    if (!read_name(c, name, sizeof name)) return nullptr;
    for (pcap_if_t* d = alldevs; d != nullptr; d = d->next) {
        if (strcmp(d->name, name) == 0) return d;
    }
    return nullptr;
}
