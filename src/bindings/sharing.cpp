/*
 * Holds the operator's sharing groups in one flat array of MACs, each tagged with the number of
 * the line that named it. sharing_load empties and refills it from the file. read_group writes a
 * line's MACs past the committed count and commits them only when the whole line parses with two
 * or more. macs_named_to_share, which the address table asks before calling a change of holder a
 * conflict, matches both MACs to entries of one line; mac_is_virtual_router tests fixed prefixes
 * only.
 */
#include "bindings/sharing.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/text_file.h"
#include "quorvale_mon.h"

namespace {

struct named_mac {
    uint8_t mac[6];
    // Entries with equal numbers form one group, and a MAC named on two lines belongs to both
    // groups.
    int group;  // the line it was named on
};

named_mac named[SHARING_MAX_MACS];
int named_count;

// One MAC text at `*p`, with ':' or '-' between its six pairs of digits.
bool read_mac(const char** p, uint8_t* out) {
    const char* s = *p;
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            if (*s != ':' && *s != '-') return false;
            s++;
        }
        if (!isxdigit(static_cast<unsigned char>(s[0])) ||
            !isxdigit(static_cast<unsigned char>(s[1]))) {
            return false;
        }
        unsigned value;
        // Two hex digits were checked above, so %2x reads exactly them; each separator is ':' or
        // '-' on its own, so 00-1B:2C-0D:0E:0F reads too.
        sscanf(s, "%2x", &value);
        out[i] = static_cast<uint8_t>(value);
        s += 2;
    }
    *p = s;
    return true;
}

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == ',';
}

// The MACs of one line into `group`; false, with nothing kept, when the line
// holds anything else or fewer than two.
bool read_group(char* line, int group, int* added) {
    char* comment = strchr(line, '#');
    if (comment != nullptr) *comment = '\0';
    const char* p = line;
    int count = 0;
    while (true) {
        while (is_separator(*p)) p++;
        if (*p == '\0') break;
        uint8_t mac[6];
        // A MAC must be followed by a separator or the end of the line: 00:1B:2C:0D:0E:0Fx fails
        // the whole line.
        if (!read_mac(&p, mac) || (*p != '\0' && !is_separator(*p))) return false;
        if (named_count + count >= SHARING_MAX_MACS) return false;
        // Written past named_count and committed only below, so a line that fails later leaves its
        // MACs to be overwritten.
        memcpy(named[named_count + count].mac, mac, 6);
        named[named_count + count].group = group;
        count++;
    }
    // A blank or comment-only line is no error and adds nothing.
    if (count == 0) {
        *added = 0;
        return true;
    }
    if (count < 2) return false;
    named_count += count;
    *added = count;
    return true;
}

}  // namespace

int sharing_load(const char* path) {
    // Cleared first: a reload replaces earlier groups, and a missing or refused file leaves none.
    named_count = 0;
    text_file file;
    if (!text_open(&file, path, "r")) {
        if (file.open_error != TEXT_LINK_REFUSED) return 0;
        fprintf(stderr, "Cannot open %s (%s)\n", path, text_open_error(&file));
        return -1;
    }
    char line[LINE_BUFFER_SIZE * 4];
    int number = 0;
    while (text_gets(line, sizeof line, &file) != nullptr) {
        number++;
        // A line longer than the buffer is no group this file could mean.
        const bool whole = strchr(line, '\n') != nullptr || strlen(line) < sizeof line - 1;
        strip_line_end(line);
        int added = 0;
        if (!whole) text_skip_line(&file);
        if (!whole || !read_group(line, number, &added)) {
            fprintf(stderr,
                    "%s line %d is not a group of MACs that may share an address: left out\n", path,
                    number);
        }
    }
    text_close(&file);
    return named_count;
}

bool macs_named_to_share(const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < named_count; i++) {
        if (memcmp(named[i].mac, a, 6) != 0) continue;
        // The inner scan matches b against every entry on a's line, so a call costs at most
        // named_count squared comparisons.
        for (int j = 0; j < named_count; j++) {
            if (named[j].group == named[i].group && memcmp(named[j].mac, b, 6) == 0) return true;
        }
    }
    return false;
}

bool mac_is_virtual_router(const uint8_t* mac) {
    if (mac[0] != 0x00 || mac[1] != 0x00) return false;
    if (mac[2] == 0x5E && mac[3] == 0x00) return mac[4] == 0x01 || mac[4] == 0x02;
    if (mac[2] == 0x0C && mac[3] == 0x07) return mac[4] == 0xAC;
    if (mac[2] == 0x0C && mac[3] == 0x9F) return (mac[4] & 0xF0) == 0xF0;
    return false;
}
