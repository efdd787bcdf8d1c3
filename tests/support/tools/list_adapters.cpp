// What the capture library says about the adapters, in the order the watcher
// numbers them, for the tests to build the watcher's expected dialogue from:
//   list_adapters             one line per adapter: NAME TAB 1|0 TAB DESCRIPTION
//                             (0: no description; the third field is then empty)
//   list_adapters --open NAME "datalink N", or "open failed" when the adapter
//                             cannot be opened with the watcher's parameters
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    char errbuf[PCAP_ERRBUF_SIZE];
    if (argc == 3 && strcmp(argv[1], "--open") == 0) {
        pcap_t* p = pcap_create(argv[2], errbuf);
        if (p == nullptr || pcap_set_snaplen(p, 65536) != 0 || pcap_set_promisc(p, 1) != 0 ||
            pcap_set_timeout(p, 1000) != 0 || pcap_set_buffer_size(p, 40 * 1024 * 1024) != 0 ||
            pcap_activate(p) < 0) {
            if (p != nullptr) pcap_close(p);
            printf("open failed\n");
            return 0;
        }
        printf("datalink %d\n", pcap_datalink(p));
        pcap_close(p);
        return 0;
    }
    pcap_if_t* all = nullptr;
    if (pcap_findalldevs(&all, errbuf) == -1) {
        fprintf(stderr, "pcap_findalldevs: %s\n", errbuf);
        return 1;
    }
    for (pcap_if_t* d = all; d != nullptr; d = d->next) {
        printf("%s\t%d\t%s\n", d->name, d->description != nullptr ? 1 : 0,
               d->description != nullptr ? d->description : "");
    }
    pcap_freealldevs(all);
    return 0;
}
