/* Loads libfabrpc (argv[1]) and prints what SIGPIPE then does: "ignored",
 * "handler" or "default". With a second argument it installs a handler of
 * its own first, as the daemon does. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static void OnPipe(int signalNumber)
{
    (void)signalNumber;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        return 2;
    }
    if (argc > 2) {
        struct sigaction own;
        memset(&own, 0, sizeof(own));
        own.sa_handler = OnPipe;
        sigemptyset(&own.sa_mask);
        sigaction(SIGPIPE, &own, NULL);
    }
    if (dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == NULL) {
        printf("dlopen: %s\n", dlerror());
        return 1;
    }
    struct sigaction now;
    sigaction(SIGPIPE, NULL, &now);
    printf("%s\n", now.sa_handler == SIG_IGN ? "ignored" : now.sa_handler == OnPipe ? "handler" : "default");
    return 0;
}
