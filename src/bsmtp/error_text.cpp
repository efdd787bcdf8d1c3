/*
 * Shortens the middle first and the whole text only after that, then masks unprintable bytes in
 * whatever remains.
 */
#include "error_text.h"

namespace bsmtp {

std::string fit_error(const std::string& prefix, const std::string& middle,
                      const std::string& suffix) {
    std::string mid = middle;
    size_t fixed = prefix.size() + suffix.size();
    if (fixed + mid.size() > kMaxErrorText) {
        // The reason and its figures are the point: the middle gives way.
        size_t room = fixed < kMaxErrorText ? kMaxErrorText - fixed : 0;
        // With prefix and suffix at 80 bytes, room is 2 and the middle becomes ".."; at 82 or more
        // it is empty, and the cut below ends the text.
        mid = room > 3 ? mid.substr(0, room - 3) + "..." : std::string("...").substr(0, room);
    }
    std::string text = prefix + mid + suffix;
    if (text.size() > kMaxErrorText) text = text.substr(0, kMaxErrorText - 3) + "...";
    for (char& c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) c = '?';
    }
    return text;
}

}  // namespace bsmtp
