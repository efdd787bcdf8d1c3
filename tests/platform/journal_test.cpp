// What decides a line's priority, message id and fields, and that off the
// journal every line goes to its stream byte for byte as before.
#include "platform/journal.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cctype>
#include <set>
#include <string>

#include "in_process.h"
#include "quorvale_mon.h"

namespace {

TEST(Journal, EachKindHasItsPriorityStreamAndId) {
    const struct {
        line_kind kind;
        int priority;
        bool per_frame;
        bool on_stdout;
    } cases[] = {
        // journalctl -p warning lists the alerts.
        {LINE_ALERT, LOG_WARNING, true, true},
        {LINE_MAIL_SENT, LOG_INFO, true, true},
        {LINE_MAIL_FAILED, LOG_ERR, true, true},
        {LINE_MAIL_HELD, LOG_INFO, true, true},
        {LINE_LEARNED, LOG_NOTICE, true, true},
        {LINE_DROPPED, LOG_WARNING, false, false},
        {LINE_SETUP_FAILED, LOG_ERR, false, false},
        {LINE_CONFLICT, LOG_WARNING, true, true},
        {LINE_MISMATCH, LOG_WARNING, true, true},
        {LINE_ROUTER, LOG_WARNING, true, true},
        // A change of holder is a notice, not a warning.
        {LINE_MOVED, LOG_NOTICE, true, true},
    };
    std::set<std::string> ids;
    for (const auto& c : cases) {
        const line_kind_info& info = line_kind_of(c.kind);
        SCOPED_TRACE(info.name);
        EXPECT_EQ(info.priority, c.priority);
        EXPECT_EQ(info.per_frame, c.per_frame);
        EXPECT_EQ(info.on_stdout, c.on_stdout);
        const std::string id = info.message_id;
        EXPECT_EQ(id.size(), 32u);
        for (char ch : id) EXPECT_TRUE(isxdigit(static_cast<unsigned char>(ch)) && !isupper(ch));
        EXPECT_TRUE(ids.insert(id).second) << "two kinds share " << id;
    }
}

// Off the journal (no JOURNAL_STREAM, or one naming another file) nothing
// changes: the same bytes on the same stream.
TEST(Journal, OffTheJournalLinesGoToTheirStreamUnchanged) {
    for (const char* stream : {static_cast<const char*>(nullptr), "1:1"}) {
        SCOPED_TRACE(stream == nullptr ? "no JOURNAL_STREAM" : stream);
        if (stream == nullptr) {
            unsetenv("JOURNAL_STREAM");
        } else {
            setenv("JOURNAL_STREAM", stream, 1);
        }
        snprintf(current_mac, sizeof current_mac, "02:00:5E:00:0A:01");
        snprintf(current_ip, sizeof current_ip, "10.0.0.1");
        Captured c = capture_output([] {
            setup_journal_streams();
            report_line(LINE_ALERT, "Alert :%s %s\n", current_mac, current_ip);
            report_line(LINE_MAIL_FAILED, "send error %s\n", "no mail server given");
            report_line(LINE_SETUP_FAILED, "%s\n", "\nInterface number out of range.\n");
            report_line(LINE_DROPPED, "%u frames were dropped\n", 3u);
        });
        EXPECT_EQ(c.out, "Alert :02:00:5E:00:0A:01 10.0.0.1\nsend error no mail server given\n");
        EXPECT_EQ(c.err, "\nInterface number out of range.\n\n3 frames were dropped\n");
    }
    unsetenv("JOURNAL_STREAM");
    setup_journal_streams();
}

}  // namespace
