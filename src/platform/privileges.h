// Giving up the privileges capture set-up needed.
#pragma once

// Once the capture handle is open and filtered, the watcher needs no network
// privilege again: gives up every capability but CAP_DAC_OVERRIDE for root
// (files in a working folder root does not own) and all of them for anyone
// else, and forbids gaining any through exec. Reads back what it then holds
// (effective, permitted, ambient, bounding set, no-new-privileges). Prints
// why and ends the program with the set-up failure status when that cannot
// be done or did not take. Without CAP_SETPCAP (root in a container, say)
// the bounding set cannot be emptied and stays as it was; no-new-privileges
// keeps an exec from drawing on it.
void give_up_privileges();
