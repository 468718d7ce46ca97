// The terminal on Linux: the closing key wait, and a line typed without
// echo; and a secret read from a file byte by byte; see platform.h.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "platform_linux.h"

// Like Windows' _getch: Ctrl-C and the other signal keys are read as keys,
// and the terminal is restored whatever the key was. Restoring with
// TCSAFLUSH drops the rest of a key that sends several bytes (an arrow), so
// none of it reaches the shell.
void wait_key(void)
{
    unsigned char c;

    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
        return;
    struct termios raw = saved_terminal;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~(tcflag_t)IXON;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminal_changed = STDIN_FILENO;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
        while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR)
            ;
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_changed = -1;
}

// A line from fd, up to its end or the file's, or the whole file where not
// `line`: its length, the line end left out; -1 with errno where it does
// not fit or a read fails.
static long read_secret(int fd, char *buf, size_t room, bool line)
{
    size_t n = 0;
    char c = 0;

    // A line is read a byte at a time, so that nothing after it is taken
    // from a pipe; a whole file in as few reads as it takes. A byte more
    // than fits ends the read, even of a file that never ends (/dev/zero).
    for (;;) {
        const bool full = n + 1 >= room;
        char *to = full ? &c : buf + n;
        const ssize_t got = read(fd, to, line || full ? 1 : room - 1 - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0 || (line && *to == '\n'))
            break;
        if (full) {
            c = 0;
            buf[0] = '\0';
            errno = EMSGSIZE;
            return -1;
        }
        n += (size_t)got;
    }
    c = 0;
    if (line && n > 0 && buf[n - 1] == '\r')
        n--;
    buf[n] = '\0';
    return (long)n;
}

long read_hidden_line(const char *prompt, char *buf, size_t room)
{
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios hidden;

    if (fd < 0 || tcgetattr(fd, &saved_terminal) != 0) {
        if (fd >= 0)
            (void)close(fd);  // opened only to ask on
        errno = ENXIO;
        return -1;
    }
    hidden = saved_terminal;
    hidden.c_lflag &= ~(tcflag_t)ECHO;
    hidden.c_lflag |= ECHONL;
    terminal_changed = fd;
    // What was typed before the prompt is dropped, and nothing after it.
    long n = tcsetattr(fd, TCSAFLUSH, &hidden) == 0 && write(fd, prompt, strlen(prompt)) >= 0
                 ? read_secret(fd, buf, room, true)
                 : -1;
    const int error = errno;
    (void)tcsetattr(fd, TCSAFLUSH, &saved_terminal);
    terminal_changed = -1;
    (void)close(fd);
    errno = error;
    return n;
}

long read_secret_file(const char *name, char *buf, size_t room, bool line)
{
    const bool standard = strcmp(name, "-") == 0;
    const int fd = standard ? STDIN_FILENO : open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);

    if (fd < 0)
        return -1;
    const long n = read_secret(fd, buf, room, line);
    const int error = errno;
    if (!standard && close(fd) != 0 && n >= 0)
        return -1;
    errno = error;
    return n;
}
