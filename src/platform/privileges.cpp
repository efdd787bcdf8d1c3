#include "platform/privileges.h"

#include <cap-ng.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/journal.h"
#include "quorvale_mon.h"

namespace {

[[noreturn]] void fail(const char* what) {
    int err = errno;
    if (err != 0) {
        report_line(LINE_SETUP_FAILED,
                    "\nUnable to give up privileges after capture set-up: %s (%s)\n", what,
                    strerror(err));
    } else {
        report_line(LINE_SETUP_FAILED, "\nUnable to give up privileges after capture set-up: %s\n",
                    what);
    }
    exit(EXIT_SETUP_FAILED);
}

// Reads back what the process holds after the drop; the reason it is not
// what was meant, or null. A drop can fail without a word: a seccomp filter
// that refuses PR_CAPBSET_DROP, root without CAP_SETPCAP.
const char* what_was_kept(bool keep_dac, bool bounding) {
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return "no-new-privileges is not set";
    errno = 0;
    if (capng_get_caps_process() != 0) return "cannot read the capabilities held";
    // The kernel's own last capability: the bounding set answers EINVAL past it.
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; cap++) {
        const bool allowed = keep_dac && cap == CAP_DAC_OVERRIDE;
        if (allowed) continue;
        if (capng_have_capability(CAPNG_EFFECTIVE, static_cast<unsigned>(cap)) ||
            capng_have_capability(CAPNG_PERMITTED, static_cast<unsigned>(cap))) {
            return "capabilities are still held";
        }
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1) {
            return "ambient capabilities are still set";
        }
        if (bounding && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) {
            return "the bounding set was not emptied";
        }
    }
    errno = 0;
    return nullptr;
}

}  // namespace

void give_up_privileges() {
    // Also covers root: without new privileges an exec cannot regain what is
    // dropped below.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("cannot set no-new-privileges");

    errno = 0;
    if (capng_get_caps_process() != 0) fail("cannot read the capabilities held");
    // Dropping from the bounding set takes CAP_SETPCAP; without it (an ordinary
    // user) no-new-privileges already keeps an exec from drawing on that set.
    bool bounding = capng_have_capability(CAPNG_EFFECTIVE, CAP_SETPCAP) != 0;
    // The station list and the alert log are opened (and created) in the
    // working folder for the whole run; root may not own that folder.
    bool keep_dac = geteuid() == 0 && capng_have_capability(CAPNG_PERMITTED, CAP_DAC_OVERRIDE);

    capng_clear(CAPNG_SELECT_ALL);
    if (keep_dac) {
        capng_type_t where = static_cast<capng_type_t>(CAPNG_EFFECTIVE | CAPNG_PERMITTED |
                                                       (bounding ? CAPNG_BOUNDING_SET : 0));
        capng_update(CAPNG_ADD, where, CAP_DAC_OVERRIDE);
    }
    capng_select_t select =
        bounding ? CAPNG_SELECT_ALL
                 : static_cast<capng_select_t>(CAPNG_SELECT_CAPS | CAPNG_SELECT_AMBIENT);
    errno = 0;
    if (capng_apply(select) != 0) fail("cannot drop capabilities");
    // Trust what the kernel says, not what the calls returned.
    const char* kept = what_was_kept(keep_dac, bounding);
    if (kept != nullptr) fail(kept);
}
