// The adapter list as the operator sees it, and the operator's choice.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>

// Room for a device name, its hardware address, a dozen IPv4 addresses and
// the down marker, or for the capture library's own description.
constexpr int ADAPTER_TEXT_SIZE = 256;

// The one-line text that names adapter `d`: the device name, then the capture
// library's description when it has one ("any: Pseudo-device that..."),
// otherwise its hardware address as a MAC text, its IPv4 addresses and "down"
// when it is not up ("eth0 02:FC:00:00:00:01 192.0.2.2"). Addresses that do
// not fit in `size` bytes are left out. Bytes a terminal would act on are
// escaped (\x1b).
void describe_adapter(const pcap_if_t* d, char* out, size_t size);

// Writes the numbered list to standard error; the number of adapters.
int show_adapters(pcap_if_t* alldevs);

// Longer than any device name; a longer answer names no adapter, and a
// number's digits come first.
constexpr int ANSWER_SIZE = 256;

// Reads the operator's answer to the prompt: a device name alone on its line
// (blanks around it aside), else an adapter number (read as "%d" reads it).
// The chosen record, or null when the answer names no adapter of the list;
// `answer` holds the line as read (empty at the end of input).
pcap_if_t* read_adapter_choice(pcap_if_t* alldevs, int count, char (&answer)[ANSWER_SIZE]);
