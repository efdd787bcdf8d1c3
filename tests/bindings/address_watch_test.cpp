// Conflicts and spoofing end to end inside the process: frames with their
// capture times handed to packet_handler in alert mode, every station
// listed unless a case says otherwise, mails to the stand-in library.
#include "bindings/address_watch.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "alert_mail/mail_hold.h"
#include "bindings/sharing.h"
#include "capture/capture.h"
#include "fake_bsmtp.h"
#include "frames.h"
#include "in_process.h"
#include "quorvale_mon.h"
#include "registry/registry.h"
#include "watcher_state.h"

namespace {

// A second in milliseconds, since every frame time is in milliseconds: 15 * S + 500 is 15.5 s
// after kEpochMs.
constexpr long long S = 1000;
// 2027-01-15 08:00:00 UTC: every frame's time counts from here.
constexpr long long kEpochMs = 1800000000LL * 1000;

// fresh() lists every station named here except STRANGER, so STRANGER is the only unlisted MAC;
// the mail tests expect it to be described as a randomised address.
const Mac G = mac_of(0x001122000001);  // the gateway
const Mac V = mac_of(0x001122000002);  // a victim
const Mac X = mac_of(0x001122000003);  // a listed station that attacks
const Mac A = mac_of(0x001122000031), B = mac_of(0x001122000032);
const Mac H1 = mac_of(0x001122000011), H2 = mac_of(0x001122000012);  // one host, two cards
const Mac R1 = mac_of(0x001122000021), R2 = mac_of(0x001122000022);  // routers
const Mac VRRP4 = mac_of(0x00005E000101), VRRP6 = mac_of(0x00005E000201);
const Mac STRANGER = mac_of(0x02005E000A09);

Ip ip4(uint8_t last) {
    return {10, 0, 0, last};
}

// A broadcast ARP frame: a request, or what `op` says, with the sender MAC
// `sha` (the source unless given) and the target address.
std::vector<uint8_t> arp(const Mac& source, Ip sender, uint16_t op = ARP_REQUEST,
                         const Mac* sha = nullptr, Ip target = {10, 0, 0, 254}) {
    return arp_frame(source, sender, op, sha, target);
}

std::vector<uint8_t> probe(const Mac& source, Ip target) {
    return arp_frame(source, {0, 0, 0, 0}, ARP_REQUEST, nullptr, target);
}

// A neighbour advertisement carrying `option` as a type-2 (target link-layer) option, so the
// advertised MAC can differ from the frame's source, as in the mismatch cases.
std::vector<uint8_t> advert(const Mac& source, const Ip6& from, const Ip6& target,
                            const Mac& option, uint8_t flags = 0x20) {
    return nd_frame(source, ND_NEIGHBOUR_ADVERTISEMENT, from, target, &option, 2, flags);
}

// A router advertisement whose type-1 (source link-layer) option is its own source MAC, with no
// target.
std::vector<uint8_t> router_advert(const Mac& source, const Ip6& from) {
    return nd_frame(source, ND_ROUTER_ADVERTISEMENT, from, {}, &source, 1);
}

// The unspecified address, the sender of a duplicate-address-detection solicitation in the
// privacy-address case.
const Ip6 kUnspecified{};
// link_local(3) and global(1) are printed as fe80::3 and 2001:db8::1 in the expected lines.
Ip6 link_local(uint16_t last) {
    return ip6_of({0xfe80, 0, 0, 0, 0, 0, 0, last});
}
Ip6 global(uint16_t last) {
    return ip6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, last});
}

// A frame and its capture time as an offset in milliseconds from kEpochMs. Frames are handed in
// vector order, so two entries with the same time keep their listed order.
struct Timed {
    long long at_ms;
    std::vector<uint8_t> frame;
};

class AddressWatchTest : public WatcherTest {
  protected:
    // Returns before fresh() when the base setup has already failed fatally, so nothing runs
    // against a half-built environment.
    void SetUp() override {
        WatcherTest::SetUp();
        if (HasFatalFailure()) return;
        fresh();
    }
    // Clears the recorded mail calls so they cannot carry over into the next test.
    void TearDown() override {
        fake_mail_library() = FakeMailLibrary{};
        WatcherTest::TearDown();
    }

    // The watcher as at start, with `sharing` as the sharing file.
    void fresh(const std::string& sharing = "") {
        // Both files are removed so that sharing pairs and logged lines from an earlier case
        // cannot carry over. reset_watcher_state then clears what the watcher holds in memory.
        remove(SHARING_FILE);
        remove(ADDRESS_LOG_FILE);
        if (!sharing.empty()) {
            ASSERT_TRUE(write_file(path_of(SHARING_FILE), sharing));
        }
        reset_watcher_state();
        fake_mail_library() = FakeMailLibrary{};
        set_settings("mail.example.test", "ops@example.test", "watcher@example.test",
                     "Unknown station");
        for (const Mac& m : {G, V, X, A, B, H1, H2, R1, R2, VRRP4, VRRP6})
            station_table_append(mac_text(m).c_str());
        // Alert mode is the mode the expectations assume; LearnModeOnlyRecords switches it to
        // MODE_LEARN itself.
        run_mode = MODE_ALERT;
    }

    // Splits the absolute time into seconds and microseconds. For example, an at_ms of 15500 gives
    // tv_sec 1800000015 and tv_usec 500000. caplen equals len, so the whole frame counts as
    // captured.
    static void hand(const Timed& t) {
        pcap_pkthdr header{};
        header.ts.tv_sec = (kEpochMs + t.at_ms) / 1000;
        header.ts.tv_usec = static_cast<suseconds_t>((kEpochMs + t.at_ms) % 1000 * 1000);
        header.caplen = header.len = static_cast<bpf_u_int32>(t.frame.size());
        packet_handler(nullptr, &header, t.frame.data());
    }

    // Hands every frame in order and returns what was written to standard output and standard
    // error. Watcher state persists between calls until fresh() runs, which the hold-down and
    // learn tests rely on.
    static Captured run(const std::vector<Timed>& frames) {
        return capture_output([&] {
            for (const Timed& t : frames) hand(t);
        });
    }
};

// Where nothing is wrong nothing warns and nothing is mailed; a re-addressing
// is a notice.
TEST_F(AddressWatchTest, BenignCasesGiveNoWarningAndNoMail) {
    // A sharing-file line naming H1 and H2, ending in CR LF; only the case about two named cards
    // uses it.
    const std::string share = mac_text(H1) + " " + mac_text(H2) + "\r\n";
    const struct {
        const char* name;
        std::string sharing;
        std::vector<Timed> frames;
        std::string out;
    } cases[] = {
        {"re-addressing: the old holder gone, the new one probes and announces",
         "",
         {{0, arp(A, ip4(5))},
          {30 * S, probe(B, ip4(5))},
          {31 * S, probe(B, ip4(5))},
          {32 * S, probe(B, ip4(5))},
          {34 * S, arp(B, ip4(5), ARP_REQUEST, nullptr, ip4(5))},
          {36 * S, arp(B, ip4(5), ARP_REQUEST, nullptr, ip4(5))}},
         "Moved :" + mac_text(B) + " 10.0.0.5 from " + mac_text(A) + "\n"},
        {"one station changing its address",
         "",
         {{0, arp(A, ip4(5))}, {S, arp(A, ip4(6))}, {2 * S, arp(A, ip4(6), ARP_REPLY)}},
         ""},
        {"privacy addresses after duplicate-address detection",
         "",
         {{0, nd_frame(A, ND_NEIGHBOUR_SOLICITATION, kUnspecified, global(0xa1))},
          {S, advert(A, global(0xa1), global(0xa1), A)},
          {2 * S, nd_frame(A, ND_NEIGHBOUR_SOLICITATION, kUnspecified, global(0xa2))},
          {3 * S, advert(A, global(0xa2), global(0xa2), A)},
          {4 * S, nd_frame(A, ND_NEIGHBOUR_SOLICITATION, link_local(0xa), global(0x1), &A)}},
         ""},
        {"a host with two cards, each answering for its own address",
         "",
         {{0, arp(H1, ip4(10))},
          {100, arp(H2, ip4(11))},
          {S, arp(H1, ip4(10), ARP_REPLY)},
          {S + 1, arp(H2, ip4(11), ARP_REPLY)},
          {2 * S, advert(H1, link_local(0x10), link_local(0x10), H1)},
          {2 * S + 1, advert(H2, link_local(0x11), link_local(0x11), H2)}},
         ""},
        {"a VRRP address failing over to the backup router",
         "",
         {{0, arp(R1, ip4(2))},
          {0, arp(R2, ip4(3))},
          {S, arp(VRRP4, ip4(1), ARP_REQUEST, &VRRP4, ip4(1))},
          {S, advert(VRRP6, link_local(1), global(1), VRRP6)},
          // R1 fails; R2 takes over, from its own card or from the virtual MAC.
          {5 * S, arp(R2, ip4(1), ARP_REQUEST, &VRRP4, ip4(1))},
          {5 * S, advert(R2, link_local(3), global(1), VRRP6)},
          {6 * S, arp(VRRP4, ip4(1), ARP_REQUEST, &VRRP4, ip4(1))}},
         ""},
        {"two cards the operator named answering for one address",
         share,
         {{0, arp(H1, ip4(10))},
          {1, arp(H2, ip4(10), ARP_REPLY)},
          {S, arp(H1, ip4(10), ARP_REPLY)},
          {S + 1, arp(H2, ip4(10), ARP_REPLY, &H1)}},
         ""},
        {"a known router advertising again",
         "",
         {{0, router_advert(R1, link_local(1))},
          {4 * S, router_advert(R1, link_local(1))},
          {5 * S, nd_frame(V, ND_ROUTER_SOLICITATION, link_local(2), {}, &V)}},
         ""},
    };
    // Each case starts again from fresh(), so earlier frames cannot turn a later case into a
    // conflict. SCOPED_TRACE names the case that fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(c.sharing);
        Captured r = run(c.frames);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fake_mail_library().calls.empty());
        // The Moved notice of the first case adds to none of these three counters.
        EXPECT_EQ(counts.conflicts + counts.mismatches + counts.rogue_routers, 0);
    }
}

// A shown line that is mailed is followed by a "send ok" or "send held" line. In the first case,
// the reply at 7 s comes within 10 s of the line at 5 s, so it is only counted. The line at 15.5 s
// reports it as "1 more not shown", and its mail is held.
TEST_F(AddressWatchTest, AttacksAreNamedAsTheyHappen) {
    const std::string g = mac_text(G), x = mac_text(X), s = mac_text(STRANGER);
    const struct {
        const char* name;
        std::vector<Timed> frames;
        std::string out;
    } cases[] = {
        {"forged replies from a listed station, the gateway heard between them",
         {{0, arp(G, ip4(1))},
          {5 * S, arp(X, ip4(1), ARP_REPLY, nullptr, ip4(2))},
          {7 * S, arp(X, ip4(1), ARP_REPLY, nullptr, ip4(2))},
          {8 * S, arp(G, ip4(1))},
          {15 * S + 500, arp(X, ip4(1), ARP_REPLY, nullptr, ip4(2))}},
         "Conflict :" + x + " 10.0.0.1 held by " + g + "\nsend ok\n" +  //
             "Conflict :" + x + " 10.0.0.1 held by " + g +
             " (1 more not shown)\nsend held: last mail 0 s ago\n"},
        {"a stranger's MAC given by a listed station",
         {{0, arp(G, ip4(1))}, {2 * S, arp(X, ip4(1), ARP_REPLY, &STRANGER)}},
         "Alert :" + s + " 10.0.0.1\nsend ok\n" +  //
             "Mismatch :" + s + " 10.0.0.1 sent by " + x + "\nsend ok\n" + "Conflict :" + s +
             " 10.0.0.1 held by " + g + "\nsend ok\n"},
        {"a listed MAC given by a stranger",
         {{0, arp(STRANGER, ip4(1), ARP_REPLY, &G)}},
         "Alert :" + s + " 10.0.0.1\nsend ok\n" +  //
             "Mismatch :" + g + " 10.0.0.1 sent by " + s + "\nsend ok\n"},
        {"a forged advertisement with the override flag 2 s after the gateway's own",
         {{0, advert(G, link_local(1), global(1), G)},
          {2 * S, advert(X, link_local(3), global(1), X)}},
         "Conflict :" + x + " 2001:db8::1 held by " + g + "\nsend ok\n"},
        {"an advertisement naming a stranger's MAC",
         {{0, advert(X, link_local(3), global(7), STRANGER)}},
         "Alert :" + s + " fe80::3\nsend ok\n" +  //
             "Mismatch :" + s + " 2001:db8::7 sent by " + x + "\nsend ok\n"},
        {"a solicitation whose source option is not its sender",
         {{0, nd_frame(X, ND_NEIGHBOUR_SOLICITATION, link_local(1), global(9), &G)}},
         "Mismatch :" + g + " fe80::1 sent by " + x + "\nsend ok\n"},
        {"a router advertisement from a station that never advertised",
         {{0, router_advert(G, link_local(1))},
          {S, router_advert(X, link_local(3))},
          {2 * S, router_advert(X, link_local(3))}},
         "Router :" + x + " fe80::3\nsend ok\n"},
        {"a probe for a live holder's address",
         {{0, arp(G, ip4(1))}, {3 * S, probe(X, ip4(1))}},
         "Conflict :" + x + " 10.0.0.1 held by " + g + "\nsend ok\n"},
        {"an address taken back within the return window",
         {{0, arp(G, ip4(1))}, {60 * S, arp(X, ip4(1))}, {120 * S, arp(G, ip4(1))}},
         "Moved :" + x + " 10.0.0.1 from " + g + "\n" +  //
             "Conflict :" + g + " 10.0.0.1 held by " + x + "\nsend ok\n"},
    };
    // None of these cases uses a sharing file, so fresh() runs without one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Captured r = run(c.frames);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// What the recipients and the log get: the kind and the address in the
// subject, the line and both MACs' makers in the body, each line with its
// time (UTC) in mac_conflict.txt, the alert log untouched.
TEST_F(AddressWatchTest, MailAndLogNameTheKindAddressAndBothMacs) {
    // Three mails are expected, in this order: the stranger's Alert, then the Mismatch, then the
    // Conflict. In each call, texts[3] is the subject and texts[4] is the body.
    const std::string g = mac_text(G), s = mac_text(STRANGER), x = mac_text(X);
    Captured r = run({{0, arp(G, ip4(1))}, {2 * S, arp(X, ip4(1), ARP_REPLY, &STRANGER)}});
    ASSERT_EQ(fake_mail_library().calls.size(), 3u) << r.out;
    const MailCall& mismatch = fake_mail_library().calls[1];
    EXPECT_EQ(mismatch.texts[3], "Unknown station Mismatch 10.0.0.1");
    EXPECT_EQ(mismatch.texts[4], "Mismatch :" + s + " 10.0.0.1 sent by " + x + "\n" + s +
                                     ": randomised address\n" + x + ": unknown");
    const MailCall& conflict = fake_mail_library().calls[2];
    EXPECT_EQ(conflict.texts[3], "Unknown station Conflict 10.0.0.1");
    EXPECT_EQ(conflict.texts[4], "Conflict :" + s + " 10.0.0.1 held by " + g + "\n" + s +
                                     ": randomised address\n" + g + ": unknown");
    // Both lines carry the capture time of the frame at 2 s and end in CR LF.
    EXPECT_EQ(read_file(ADDRESS_LOG_FILE),
              "2027-01-15 08:00:02 Mismatch :" + s + " 10.0.0.1 sent by " + x + "\r\n" +
                  "2027-01-15 08:00:02 Conflict :" + s + " 10.0.0.1 held by " + g + "\r\n");
    // Only the stranger's Alert reaches the alert log, with no Mismatch or Conflict line.
    EXPECT_EQ(read_file(ALERT_LOG_FILE), s + " 10.0.0.1\r\n");
}

// An attack lasting an hour: a line per address every 10 s with the count
// of those not shown, one mail per hold-down (10 minutes when the settings
// give none), and the next mail says how many it held back.
TEST_F(AddressWatchTest, AnHourOfAttackGivesOneMailPerHoldDown) {
    // Over 3600 s, G announces at every even second and X forges a reply one second later, giving
    // 1800 pairs.
    std::vector<Timed> hour;
    for (long long t = 0; t < 3600 * S; t += 2 * S) {
        hour.push_back({t, arp(G, ip4(1))});
        hour.push_back({t + S, arp(X, ip4(1), ARP_REPLY)});
    }
    Captured r = run(hour);
    const long long events = counts.conflicts;
    EXPECT_EQ(events, 3599);
    size_t lines = 0;
    for (size_t at = r.out.find("Conflict :"); at != std::string::npos;
         at = r.out.find("Conflict :", at + 1)) {
        lines++;
    }
    // One Conflict line per 10 s: 3600 / 10 = 360 lines. Only the first line is mailed, which
    // leaves 359 mails held.
    EXPECT_EQ(lines, 360u);
    ASSERT_EQ(fake_mail_library().calls.size(), 1u);
    EXPECT_EQ(counts.mails_held, 359);

    // The hold-down runs out (as if ten minutes had passed since the mail).
    char key[MAIL_HOLD_KEY_SIZE];
    const std::string g = mac_text(G), x = mac_text(X);
    snprintf(key, sizeof key, "C 10.0.0.1 %s %s", g.c_str(), x.c_str());
    ASSERT_NE(mail_hold_find(key), nullptr);
    // Moving the last mail time back ten minutes ends the hold-down without waiting for it.
    mail_hold_find(key)->mailed_ms -= 10 * 60 * 1000;
    // G's announcement at 3610 s produces the next conflict, and its mail goes out. Its body
    // counts every event since the first mailed one: 3599 - 1 = 3598 held back.
    run({{3610 * S, arp(G, ip4(1))}});
    ASSERT_EQ(fake_mail_library().calls.size(), 2u);
    const std::string body = fake_mail_library().calls[1].texts[4];
    EXPECT_NE(
        body.find("\n" + std::to_string(events - 1) + " more held back since the previous mail"),
        std::string::npos)
        << body;
}

// Learning records who holds what and reports nothing of it.
TEST_F(AddressWatchTest, LearnModeOnlyRecords) {
    // Learning prints and mails nothing. Both G and X advertise as routers meanwhile, so X's
    // advertisement after the switch to alert mode prints nothing, unlike the Router line in the
    // attack cases.
    run_mode = MODE_LEARN;
    Captured r = run({{0, arp(G, ip4(1))},
                      {S, arp(X, ip4(1), ARP_REPLY)},
                      {2 * S, router_advert(G, link_local(1))},
                      {3 * S, router_advert(X, link_local(3))}});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fake_mail_library().calls.empty());
    // Both advertised while learning: known routers from then on.
    run_mode = MODE_ALERT;
    r = run({{4 * S, router_advert(X, link_local(3))}});
    EXPECT_EQ(r.out, "");
}

}  // namespace
