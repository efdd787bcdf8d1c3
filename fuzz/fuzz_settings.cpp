// The settings loader on any file content: each of the four texts is the line
// at its position, cut to 127 characters, whatever the lines before it hold.
#include <string>

#include "alert_mail/alert_mail.h"
#include "fuzz_support.h"
#include "quorvale_mon.h"
#include "reference_models.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    enter_private_directory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_whole_file(SETTINGS_FILE, data, size);
    memset(settings_lines, 0, sizeof settings_lines);

    load_settings();

    // The file's lines as a Windows text-mode read gives them.
    const std::string text = text_mode_read(data, size);
    for (int slot = 0; slot < SETTINGS_LINE_COUNT; slot++) {
        FUZZ_CHECK(memchr(settings_lines[slot], '\0', SETTINGS_LINE_SIZE) != nullptr);
        const std::string expected = line_at(text, slot, SETTINGS_LINE_SIZE);
        FUZZ_CHECK(expected == settings_lines[slot]);
    }
    return 0;
}
