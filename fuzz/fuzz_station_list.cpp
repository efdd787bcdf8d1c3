// The list loader on any file content, against a plain model of how a
// Windows text-mode read splits the file into values.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/text_file.h"
#include "quorvale_mon.h"
#include "reference_models.h"
#include "registry/registry.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    enter_private_directory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_whole_file(STATION_LIST_FILE, data, size);
    registry_reset();

    load_station_list();

    const std::vector<std::string> values = line_read_values(text_mode_read(data, size));
    const int expected_count = values.size() < static_cast<size_t>(STATION_CAPACITY)
                                   ? static_cast<int>(values.size())
                                   : STATION_CAPACITY;
    FUZZ_CHECK(station_count == expected_count);

    static const station_entry empty{};
    FUZZ_CHECK(memcmp(&station_table[0], &empty, sizeof empty) == 0);
    for (int row = 1; row <= station_count; row++) {
        const station_entry& entry = station_table[row];
        FUZZ_CHECK(memchr(entry.mac, '\0', MAC_TEXT_SIZE) != nullptr);
        FUZZ_CHECK(strcmp(entry.ip, "none") == 0);
        // A value too long for the field fills its row with an empty text.
        const std::string& value = values[row - 1];
        const std::string expected = value.size() <= MAC_TEXT_LEN ? value : "";
        FUZZ_CHECK(expected == entry.mac);
        // Only MAC texts are ever searched for.
        if (strlen(entry.mac) == MAC_TEXT_LEN) FUZZ_CHECK(station_known(entry.mac));
        // The first 17 characters of a longer value are no station.
        if (value.size() > MAC_TEXT_LEN) {
            const std::string head = value.substr(0, MAC_TEXT_LEN);
            FUZZ_CHECK(station_known(head.c_str()) == scan_known(head.c_str()));
        }
    }
    for (int row = station_count + 1; row < STATION_TABLE_ROWS; row++) {
        FUZZ_CHECK(memcmp(&station_table[row], &empty, sizeof empty) == 0);
    }

    // The loader's word about a Ctrl-Z comes from the layer's account of it.
    const end_mark_model expected_mark = first_end_mark(data, size);
    text_file file;
    FUZZ_CHECK(text_open(&file, STATION_LIST_FILE, "r"));
    char value[LINE_BUFFER_SIZE];
    while (text_gets(value, sizeof value, &file) != nullptr) {
    }
    text_end_mark mark{};
    const bool stopped_early = text_read_stopped_early(&file, &mark);
    text_close(&file);
    FUZZ_CHECK(stopped_early == (expected_mark.hidden > 0));
    if (stopped_early) {
        FUZZ_CHECK(mark.line == expected_mark.line);
        FUZZ_CHECK(mark.hidden == expected_mark.hidden);
    }
    return 0;
}
