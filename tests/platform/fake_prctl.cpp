#include "fake_prctl.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

FakePrctl& fake_prctl() {
    static FakePrctl fake;
    return fake;
}

// Defined in the test program, it is the prctl libcap-ng and the watcher bind to.
extern "C" int prctl(int option, ...) {
    va_list args;
    va_start(args, option);
    unsigned long a2 = va_arg(args, unsigned long);
    unsigned long a3 = va_arg(args, unsigned long);
    unsigned long a4 = va_arg(args, unsigned long);
    unsigned long a5 = va_arg(args, unsigned long);
    va_end(args);
    if (option == PR_CAPBSET_DROP && fake_prctl().ignore_bounding_drop) return 0;
    if (option == PR_SET_NO_NEW_PRIVS && fake_prctl().ignore_no_new_privs) return 0;
    return static_cast<int>(syscall(SYS_prctl, option, a2, a3, a4, a5));
}
