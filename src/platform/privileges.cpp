#include "platform/privileges.h"

#include <cap-ng.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorvale_mon.h"

namespace {

[[noreturn]] void fail(const char* what) {
    int err = errno;
    if (err != 0) {
        fprintf(stderr, "\nUnable to give up privileges after capture set-up: %s (%s)\n", what,
                strerror(err));
    } else {
        fprintf(stderr, "\nUnable to give up privileges after capture set-up: %s\n", what);
    }
    exit(EXIT_SETUP_FAILED);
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
}
