// A stand-in for prctl, linked into one test program: passes every call on
// to the kernel, except the ones the test tells it to pretend, so that a drop
// the kernel refused in silence (a seccomp filter, say) can be shown.
#pragma once

struct FakePrctl {
    bool ignore_bounding_drop = false;  // PR_CAPBSET_DROP: success, nothing done
    bool ignore_no_new_privs = false;   // PR_SET_NO_NEW_PRIVS: success, nothing done
};

FakePrctl& fake_prctl();
