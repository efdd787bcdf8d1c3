// Packet capture: the adapter dialogue, capture set-up and the per-frame handler.
#pragma once

#include <pcap/pcap.h>

// Frames shorter than this end before the ARP sender protocol address.
constexpr int MIN_FRAME_LEN = 32;

// Runs the adapter dialogue and the capture loop; the process's exit status.
int run_capture();
// Opens `device` for live capture (snapshot length, promiscuous mode, read
// time-out and a kernel buffer for a long stall, smaller ones down to
// libpcap's default when memory is short, which is said on standard error).
// Null when it cannot, with libpcap's reason in `reason` (PCAP_ERRBUF_SIZE).
pcap_t* open_capture(const char* device, char* reason);
// Hands every frame to packet_handler until the capture ends with an error,
// which is said with libpcap's reason and the `adapter` text, and reports
// dropped frames after every alert and at least once a second.
void watch_frames(pcap_t* handle, const char* adapter);
void packet_handler(u_char* user, const struct pcap_pkthdr* header, const u_char* frame);
// Writes the 17 characters and the NUL of a MAC text for the six bytes at `bytes`.
void format_mac_text(const u_char* bytes, char* out);
// Writes the dotted-decimal text and its NUL for the four bytes at `bytes`.
void format_ip_text(const u_char* bytes, char* out);
