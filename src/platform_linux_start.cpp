// The start of swug and swugimg on Linux: the signals that end them, which
// remove an output's temporary file and give the terminal back first, and
// the standard descriptors; see platform.h.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform_linux.h"

// What the signal handler must reach, and so file-scope: the output being
// made, whose temporary file it removes, and the terminal as the key wait
// or a password prompt found it.
OutputFile being_made;
struct termios saved_terminal;
volatile sig_atomic_t terminal_changed = -1;

static const int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Removes the temporary file and gives the terminal back as the key wait
// found it, then ends the process by the same signal, so that whoever
// started it sees how it ended.
static void remove_temp_and_die(int sig)
{
    if (being_made.temp_live)
        (void)unlinkat(being_made.dir, being_made.temp_name, 0);
    if (terminal_changed >= 0)
        (void)tcsetattr(terminal_changed, TCSAFLUSH, &saved_terminal);
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
}

void fatal_signal_set(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : fatal_signals)
        sigaddset(set, sig);
}

// Descriptors 0, 1 and 2 that are closed at start are taken up by /dev/null,
// so that no file the program opens later becomes one of them, to be
// written as standard output or read as standard input. Opened with O_PATH,
// they still fail every read and write with EBADF, as closed ones do.
static void hold_standard_descriptors(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open takes the lowest free descriptor, which is fd.
        if (open("/dev/null", O_PATH) != fd)
            return;  // without /dev/null, they stay closed
    }
}

void platform_start(void)
{
    struct sigaction sa = {}, old;

    hold_standard_descriptors();
    sa.sa_handler = remove_temp_and_die;
    fatal_signal_set(&sa.sa_mask);
    // A signal ignored at start (nohup, a background job) stays ignored.
    for (int sig : fatal_signals)
        if (sigaction(sig, &sa, &old) == 0 && old.sa_handler == SIG_IGN)
            (void)sigaction(sig, &old, NULL);
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
}
