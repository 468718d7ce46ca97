// The console on Windows: the closing key wait, a line typed without echo,
// text written as typed; and a secret read from a file byte by byte; see
// platform.h.
#include <conio.h>
#include <errno.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include "platform_win32.h"

// Room for a password typed on the console: the longest minisign takes, and
// its line end.
#define PASSWORD_LINE 1026

// _getch reads the console, not standard input: with standard input
// redirected it would wait for a key nobody is asked for. NUL is a character
// device, so _isatty cannot tell; only a console has a console mode.
void wait_key(void)
{
    DWORD mode;

    if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
        (void)_getch();
}

long read_hidden_line(const char *prompt, char *buf, size_t room)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, share, NULL, OPEN_EXISTING, 0, NULL);
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, share, NULL, OPEN_EXISTING, 0, NULL);
    wchar_t line[PASSWORD_LINE];
    DWORD mode = 0, got = 0, done = 0;
    long n = -1;

    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
        if (in != INVALID_HANDLE_VALUE)
            CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
        errno = ENXIO;
        return -1;
    }
    saved_console_mode = mode;
    console_changed = in;
    const bool asked = SetConsoleMode(in, (mode & ~(DWORD)ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &&
                       WriteConsoleA(out, prompt, (DWORD)strlen(prompt), &done, NULL);
    // The line, its end and all, or as much of a longer one as fits.
    if (asked && ReadConsoleW(in, line, PASSWORD_LINE, &got, NULL)) {
        DWORD len = got;
        while (len > 0 && (line[len - 1] == L'\n' || line[len - 1] == L'\r'))
            len--;
        const bool whole = len < got || got < PASSWORD_LINE;
        const int bytes = whole && len > 0 ? WideCharToMultiByte(CP_UTF8, 0, line, (int)len, buf, (int)room - 1, NULL, NULL) : 0;
        if (!whole || (len > 0 && bytes == 0)) {
            errno = EMSGSIZE;
        } else {
            buf[bytes] = '\0';
            n = bytes;
        }
    } else {
        errno_from_last_error();
    }
    SecureZeroMemory(line, sizeof line);
    (void)SetConsoleMode(in, mode);
    console_changed = INVALID_HANDLE_VALUE;
    (void)WriteConsoleA(out, "\r\n", 2, &done, NULL);
    CloseHandle(in);
    CloseHandle(out);
    return n;
}

long read_secret_file(const char *name, char *buf, size_t room, bool line)
{
    const bool standard = strcmp(name, "-") == 0;
    HANDLE h = standard ? GetStdHandle(STD_INPUT_HANDLE)
                        : CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    size_t n = 0;
    bool ok = h != INVALID_HANDLE_VALUE && h != NULL, fits = true;
    char c = 0;

    if (!ok)
        errno_from_last_error();
    // A line is read a byte at a time, so that nothing after it is taken
    // from a pipe; a whole file in as few reads as it takes. A byte more
    // than fits ends the read.
    while (ok) {
        const bool full = n + 1 >= room;
        char *to = full ? &c : buf + n;
        DWORD got = 0;
        if (!ReadFile(h, to, line || full ? 1 : (DWORD)(room - 1 - n), &got, NULL)) {
            // A pipe whose writer has gone ends as a file does.
            ok = GetLastError() == ERROR_BROKEN_PIPE;
            if (!ok)
                errno_from_last_error();
            break;
        }
        if (got == 0 || (line && *to == '\n'))
            break;
        fits = !full;
        if (!fits)
            break;
        n += got;
    }
    if (!standard && h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    c = 0;
    if (!ok)
        return -1;
    if (line && n > 0 && buf[n - 1] == '\r')
        n--;
    buf[fits ? n : 0] = '\0';
    if (!fits) {
        errno = EMSGSIZE;
        return -1;
    }
    return (long)n;
}

bool put_text(FILE *f, const char *s, size_t n)
{
    // Room for the longest text there is: a command line holds at most
    // 32767 UTF-16 units, and no byte gives more than one.
    static wchar_t w[1 << 17];
    const HANDLE h = (HANDLE)_get_osfhandle(_fileno(f));
    DWORD mode, done;
    int left;

    if (n == 0)
        return true;
    if (!GetConsoleMode(h, &mode) || n > sizeof w / sizeof w[0])
        return fwrite(s, 1, n, f) == n;
    // What the stream holds goes first, so that the order stays.
    if (fflush(f) != 0)
        return false;
    left = MultiByteToWideChar(CP_ACP, 0, s, (int)n, w, (int)(sizeof w / sizeof w[0]));
    if (left <= 0)
        return false;
    for (const wchar_t *p = w; left > 0; p += done, left -= (int)done)
        if (!WriteConsoleW(h, p, (DWORD)left, &done, NULL) || done == 0)
            return false;
    return true;
}
