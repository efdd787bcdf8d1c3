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

[[noreturn]] void fail(const char* what, int err) {
    fprintf(stderr, "\nUnable to give up privileges after capture set-up: %s (%s)\n", what,
            strerror(err));
    exit(EXIT_SETUP_FAILED);
}

}  // namespace

void give_up_privileges() {
    // Also covers root: without new privileges an exec cannot regain what is
    // dropped below.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no-new-privileges", errno);

    capng_get_caps_process();
    // Dropping from the bounding set takes CAP_SETPCAP, which only root has.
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
    int rc = capng_apply(select);
    if (rc != 0) fail("libcap-ng could not apply the reduced set", errno != 0 ? errno : EPERM);
}
