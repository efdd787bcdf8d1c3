// Plain models the watcher is checked against: the row-by-row search that
// the station index replaced, and how a Windows text-mode read splits a file.
// Header-only and free of GoogleTest, for the tests, the fuzz targets and the
// benchmark alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frames.h"
#include "quorvale_mon.h"

// Whether any row from 0 up to station_count holds `mac`, compared in turn.
inline bool scan_known(const char* mac) {
    for (int row = 0; row <= station_count; row++) {
        if (strcmp(station_table[row].mac, mac) == 0) return true;
    }
    return false;
}

// The IP text the watcher must take from a captured frame, or false when
// it must pass the frame over. Behind zero, one or two VLAN tags (TPID
// 0x8100, 0x88A8 or 0x9100) at byte 12 and, behind a first one, at byte 16:
// - ARP (0x0806): the sender protocol address, 16 bytes past the EtherType,
//   dotted, when the captured length holds it (and at least 32 bytes);
// - IPv6 (0x86DD): neighbour discovery, that is ICMPv6 (next header 58) with
//   hop limit 255, type 133 to 136, code 0, its whole message captured (8,
//   16, 24, 24 bytes): the source address's RFC 5952 text.
inline bool expected_ip_text(const uint8_t* frame, size_t caplen, std::string* ip) {
    if (caplen < 32) return false;
    auto type_at = [&](size_t at) { return static_cast<unsigned>(frame[at]) << 8 | frame[at + 1]; };
    auto is_tag = [&](size_t at) {
        const unsigned type = type_at(at);
        return type == 0x8100 || type == 0x88A8 || type == 0x9100;
    };
    size_t type = 12;
    if (is_tag(type)) {
        type += 4;
        if (is_tag(type)) type += 4;
    }
    if (type_at(type) == 0x0806) {
        const size_t offset = type + 16;
        if (caplen < offset + 4) return false;
        *ip = ip_text(frame + offset);
        return true;
    }
    if (type_at(type) != 0x86DD) return false;
    const size_t ip6 = type + 2;
    if (caplen < ip6 + 44) return false;
    const uint8_t kind = frame[ip6 + 40];
    if (frame[ip6] >> 4 != 6 || frame[ip6 + 6] != 58 || frame[ip6 + 7] != 255 || kind < 133 ||
        kind > 136 || frame[ip6 + 41] != 0 || caplen < ip6 + 40 + nd_message_len(kind)) {
        return false;
    }
    *ip = ip6_text(frame + ip6 + 8);
    return true;
}

// The bytes a text-mode read sees: a UTF-8 byte-order mark at the very start
// skipped, CR bytes dropped wherever they stand, Ctrl-Z ends the file.
inline std::string text_mode_read(const uint8_t* data, size_t size) {
    std::string text;
    size_t i = size >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    for (; i < size && data[i] != 0x1A; i++) {
        if (data[i] != '\r') text += static_cast<char>(data[i]);
    }
    return text;
}

// Where the first Ctrl-Z of a file stands, told as its line (from 1, lines
// ended by LF) and the bytes after it; hidden is 0 without one, or when it
// is the last byte.
struct end_mark_model {
    long long line;
    long long hidden;
};

inline end_mark_model first_end_mark(const uint8_t* data, size_t size) {
    const void* mark = memchr(data, 0x1A, size);
    if (mark == nullptr) return {0, 0};
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(mark) - data);
    long long line = 1;
    for (size_t i = 0; i < at; i++) line += data[i] == '\n';
    return {line, static_cast<long long>(size - at - 1)};
}

// The values successive line reads of LINE_BUFFER_SIZE bytes give: pieces of
// 127 characters at most, each through its LF where it has one, without the
// LF; as C texts, so a NUL byte ends the value.
inline std::vector<std::string> line_read_values(const std::string& text) {
    std::vector<std::string> values;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        while (pos + len < text.size() && len < LINE_BUFFER_SIZE - 1) {
            if (text[pos + len++] == '\n') break;
        }
        std::string piece = text.substr(pos, len);
        pos += len;
        std::string value = piece.substr(0, piece.find('\0'));
        if (!value.empty() && value.back() == '\n') value.pop_back();
        values.push_back(value);
    }
    return values;
}

// Line `wanted` (from 0) of `text`, LF-ended lines, cut to `size` - 1
// characters and at its first NUL; empty when the text has no such line.
inline std::string line_at(const std::string& text, int wanted, size_t size) {
    size_t pos = 0;
    for (int line = 0; line < wanted; line++) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) return "";
        pos = lf + 1;
    }
    std::string line = text.substr(pos, text.find('\n', pos) - pos);
    line = line.substr(0, size - 1);
    return line.substr(0, line.find('\0'));
}
