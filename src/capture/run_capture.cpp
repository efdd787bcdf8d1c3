// Adapter dialogue and capture set-up: the watcher's only interaction.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bindings/address_watch.h"
#include "capture/adapter_list.h"
#include "capture/capture.h"
#include "capture/capture_filter.h"
#include "inventory/inventory.h"
#include "inventory/vendor.h"
#include "platform/console.h"
#include "platform/journal.h"
#include "platform/privileges.h"
#include "platform/service.h"
#include "quorvale_mon.h"
#include "texts/console_texts.h"

namespace {

// Netmask for an adapter without addresses; the filter does not depend on it.
constexpr bpf_u_int32 NETMASK_WITHOUT_ADDRESSES = 0x00FFFFFF;

// No interface name holds a '/'. Such an answer comes from systemd: the
// unit answers with its instance name unescaped (%I), which turns each dash
// of "quorvale-mon@br-lan" into a '/'. The operator is shown the way out.
void refuse_path_answer(const char* answer) {
    char shown[ADAPTER_TEXT_SIZE];
    escape_text(answer, shown, sizeof shown);
    char dashed[ADAPTER_TEXT_SIZE];
    snprintf(dashed, sizeof dashed, "%s", shown);
    for (char* p = strchr(dashed, '/'); p != nullptr; p = strchr(p, '/')) *p = '-';
    report_line(LINE_SETUP_FAILED,
                "\n\"%s\" is no interface name: no interface name holds a \"/\". Under "
                "systemd, name the instance as systemd-escape names it: "
                "quorvale-mon@$(systemd-escape %s)\n",
                shown, dashed);
}

}  // namespace

int run_capture() {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_if_t* alldevs = nullptr;

    if (pcap_findalldevs(&alldevs, errbuf) == -1) {
        report_line(LINE_SETUP_FAILED, "Error in pcap_findalldevs: %s\n", errbuf);
        exit(EXIT_NO_ADAPTER_LIST);
    }

    int count = show_adapters(alldevs);

    if (count == 0) {
        // The original's words, WinPcap and all, kept on purpose: scripts and
        // operators know the text.
        report_line(LINE_SETUP_FAILED, "\nNo interfaces found! Make sure WinPcap is installed.\n");
        return EXIT_SETUP_FAILED;
    }

    console_printf(TEXT_ADAPTER_PROMPT, count);
    char answer[ANSWER_SIZE];
    pcap_if_t* chosen = read_adapter_choice(alldevs, count, answer);

    if (chosen == nullptr && strchr(answer, '/') != nullptr) {
        refuse_path_answer(answer);
        pcap_freealldevs(alldevs);
        return EXIT_NOT_AN_INTERFACE;
    }
    if (chosen == nullptr) {
        // "%s\n" around a text that ends in a line end: the original's empty
        // line after it, kept on purpose.
        report_line(LINE_SETUP_FAILED, "%s\n", "\nInterface number out of range.\n");
        pcap_freealldevs(alldevs);
        return EXIT_SETUP_FAILED;
    }

    char name[ADAPTER_TEXT_SIZE];
    escape_text(chosen->name, name, sizeof name);
    journal_set_interface(name);
    char reason[PCAP_ERRBUF_SIZE];
    pcap_t* handle = open_capture(chosen->name, reason);
    if (handle == nullptr) {
        // The original's text, kept on purpose; libpcap's reason follows it.
        report_line(LINE_SETUP_FAILED,
                    "\nUnable to open the adapter. %s is not supported by WinPcap\n", name);
        report_line(LINE_SETUP_FAILED, "libpcap: %s\n", reason);
        pcap_freealldevs(alldevs);
        return EXIT_SETUP_FAILED;
    }

    if (pcap_datalink(handle) != DLT_EN10MB) {
        report_line(LINE_SETUP_FAILED, "\nThis program works only on Ethernet networks.\n");
        pcap_freealldevs(alldevs);
        pcap_close(handle);
        return EXIT_SETUP_FAILED;
    }

    bpf_u_int32 netmask = chosen->addresses != nullptr ? 0 : NETMASK_WITHOUT_ADDRESSES;
    struct bpf_program filter;
    if (pcap_compile(handle, &filter, CAPTURE_FILTER, 1, netmask) < 0) {
        report_line(LINE_SETUP_FAILED,
                    "\nUnable to compile the packet filter. Check the syntax.\n");
        pcap_freealldevs(alldevs);
        pcap_close(handle);
        return EXIT_SETUP_FAILED;
    }

    // The installed filter is the kernel's copy; ours is freed either way.
    int set = pcap_setfilter(handle, &filter);
    pcap_freecode(&filter);
    if (set < 0) {
        report_line(LINE_SETUP_FAILED, "\nError setting the filter.\n");
        pcap_freealldevs(alldevs);
        pcap_close(handle);
        return EXIT_SETUP_FAILED;
    }

    give_up_privileges();
    // Only a watcher that got this far keeps a file of stations.
    // After the capture's buffer: under an address-space limit the watching
    // of stations comes first.
    address_watch_open();
    inventory_open(IEEE_DATA_FOLDER);
    address_watch_know_routers();

    char description[ADAPTER_TEXT_SIZE];
    describe_adapter(chosen, description, sizeof description);
    fprintf(stderr, "\nlistening on %s...\n", description);
    // systemctl start returns now, and fails when this is never reached.
    service_ready();

    pcap_freealldevs(alldevs);

    watch_frames(handle, name);
    pcap_close(handle);
    return EXIT_CAPTURE_ENDED;
}
