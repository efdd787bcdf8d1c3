#include "inventory/vendor.h"

#include <csv.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Allocated at start as the registries need (some 47,000 assignments and
// 1.2 MB of names), so that a watcher short of memory still starts.

struct assignment {
    uint64_t prefix;  // the block's first address, as a 48-bit number
    uint32_t name;    // offset of the maker's name in the pool
    uint8_t bits;     // 24 (MA-L), 28 (MA-M) or 36 (MA-S, IAB)
};

assignment* rows;
int row_count;
int row_room;
char* names;
size_t names_used;
size_t names_room;

// Makes room for `more` bytes of names and one more row; false when the
// memory cannot be had.
bool grow(size_t more) {
    if (names_used + more > names_room) {
        const size_t room = (names_room + more) * 2;
        char* bigger = static_cast<char*>(realloc(names, room));
        if (bigger == nullptr) return false;
        names = bigger;
        names_room = room;
    }
    if (row_count == row_room) {
        const int room = row_room == 0 ? 65536 : row_room * 2;
        auto* bigger = static_cast<assignment*>(realloc(rows, sizeof(assignment) * room));
        if (bigger == nullptr) return false;
        rows = bigger;
        row_room = room;
    }
    return true;
}

// One CSV record being read: Registry, Assignment, Organization Name, ...
struct record {
    int field;
    bool header_done;
    bool usable;
    assignment row;
};

uint64_t mac_number(const uint8_t* mac) {
    uint64_t value = 0;
    for (int i = 0; i < 6; i++) value = value << 8 | mac[i];
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "002272" (24 bits), "741AE09" (28), "70B3D5F2F" (36): the block's first
// address and its length.
bool read_assignment(const char* text, size_t len, assignment* row) {
    if (len != 6 && len != 7 && len != 9) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < len; i++) {
        int digit = hex_value(text[i]);
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    row->bits = static_cast<uint8_t>(len * 4);
    row->prefix = value << (48 - row->bits);
    return true;
}

void on_field(void* data, size_t len, void* user) {
    auto* r = static_cast<record*>(user);
    const char* text = data != nullptr ? static_cast<const char*>(data) : "";
    if (r->field == 1) r->usable = read_assignment(text, len, &r->row);
    if (r->field == 2 && r->usable) {
        // Names end in blanks now and then; the pool keeps them trimmed.
        while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t')) len--;
        if (len == 0 || !grow(len + 1)) {
            r->usable = false;
        } else {
            memcpy(names + names_used, text, len);
            names[names_used + len] = '\0';
            r->row.name = static_cast<uint32_t>(names_used);
            names_used += len + 1;
        }
    }
    r->field++;
}

void on_record(int, void* user) {
    auto* r = static_cast<record*>(user);
    // The first record names the columns.
    if (r->header_done && r->usable && r->field >= 3 && grow(0)) {
        rows[row_count++] = r->row;
    }
    r->header_done = true;
    r->field = 0;
    r->usable = false;
}

bool read_registry(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct csv_parser parser;
    if (csv_init(&parser, CSV_APPEND_NULL) != 0) {
        close(fd);
        return false;
    }
    record r{};
    char buffer[65536];
    ssize_t n;
    bool ok = true;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        if (csv_parse(&parser, buffer, static_cast<size_t>(n), on_field, on_record, &r) !=
            static_cast<size_t>(n)) {
            ok = false;
            break;
        }
    }
    if (n < 0) ok = false;
    csv_fini(&parser, on_field, on_record, &r);
    csv_free(&parser);
    close(fd);
    return ok;
}

bool by_block(const assignment& a, const assignment& b) {
    return a.bits != b.bits ? a.bits > b.bits : a.prefix < b.prefix;
}

}  // namespace

int load_vendors(const char* folder) {
    row_count = 0;
    names_used = 0;
    bool any = false;
    for (const char* file : {"oui.csv", "mam.csv", "oui36.csv", "iab.csv"}) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", folder, file);
        any = read_registry(path) || any;
    }
    // Longest blocks first, each length in address order: the look-up tries
    // 36, then 28, then 24 bits.
    std::sort(rows, rows + row_count, by_block);
    return any ? row_count : 0;
}

const char* vendor_of(const uint8_t* mac) {
    if (mac_is_randomised(mac)) return nullptr;
    const uint64_t address = mac_number(mac);
    const assignment* end = rows + row_count;
    for (const assignment* first = rows; first != end;) {
        const uint8_t bits = first->bits;
        const assignment* last = std::partition_point(
            first, end, [bits](const assignment& a) { return a.bits == bits; });
        const uint64_t prefix = address >> (48 - bits) << (48 - bits);
        const assignment* hit = std::lower_bound(
            first, last, prefix, [](const assignment& a, uint64_t p) { return a.prefix < p; });
        if (hit != last && hit->prefix == prefix) return names + hit->name;
        first = last;
    }
    return nullptr;
}
