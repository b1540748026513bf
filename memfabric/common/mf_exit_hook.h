// Work a fabric row must do when the process ends with the row still
// running: the host's server exit does not stop the fabric.
#ifndef MF_EXIT_HOOK_H
#define MF_EXIT_HOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs hook once at normal process end, in the process that registered it
 * only (a forked child owns none of the row's resources). Hooks run in the
 * reverse order of their registration, interleaved with the process's other
 * exit work as atexit orders it. A second registration of one hook does
 * nothing. 0 success, -1 when it could not be registered. */
int MfRegisterExitHook(void (*hook)(void));

#ifdef __cplusplus
}
#endif

#endif
