// Programs started by swugimg on Windows, with pipes to their standard
// input and output: signer programs and the PKCS#11 helper, which is found
// beside swugimg; see platform.h.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <initializer_list>

#include "platform.h"

// One argument as the C runtime's parser reads it back: quoted where it
// holds a space, a tab or a quote, a quote as \", and the backslashes
// before a quote or the closing quote doubled.
static void quote(const wchar_t *arg, wchar_t *out, size_t *n)
{
    const bool plain = arg[0] != L'\0' && wcspbrk(arg, L" \t\"") == NULL;

    if (plain) {
        for (; *arg != L'\0'; arg++)
            out[(*n)++] = *arg;
        return;
    }
    out[(*n)++] = L'"';
    for (;; arg++) {
        size_t backslashes = 0;
        for (; *arg == L'\\'; arg++)
            backslashes++;
        const size_t times = *arg == L'\0' || *arg == L'"' ? 2 * backslashes : backslashes;
        for (size_t i = 0; i < times; i++)
            out[(*n)++] = L'\\';
        if (*arg == L'\0')
            break;
        if (*arg == L'"')
            out[(*n)++] = L'\\';
        out[(*n)++] = *arg;
    }
    out[(*n)++] = L'"';
}

// The command line of argv, at most 7 words, in UTF-16, freed with free();
// NULL where it cannot be had.
static wchar_t *command_line(const char *const *argv)
{
    size_t room = 1, n = 0;
    wchar_t *wide[8] = {};
    bool ok = true;

    for (size_t i = 0; argv[i] != NULL && ok; i++) {
        const int len = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, argv[i], -1, NULL, 0);
        wide[i] = len > 0 && i < 7 ? static_cast<wchar_t *>(malloc((size_t)len * sizeof(wchar_t))) : NULL;
        ok = wide[i] != NULL && MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, argv[i], -1, wide[i], len) > 0;
        room += 3 * (size_t)len + 3;
    }
    wchar_t *line = ok ? static_cast<wchar_t *>(malloc(room * sizeof(wchar_t))) : NULL;
    for (size_t i = 0; line != NULL && wide[i] != NULL; i++) {
        if (i > 0)
            line[n++] = L' ';
        quote(wide[i], line, &n);
    }
    if (line != NULL)
        line[n] = L'\0';
    for (wchar_t *w : wide)
        free(w);
    return line;
}

static void errno_from(DWORD error)
{
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
            : error == ERROR_ACCESS_DENIED                                  ? EACCES
                                                                            : EIO;
}

bool start_program(const char *const *argv, CHILD *c)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE to_read = NULL, to_write = NULL, from_read = NULL, from_write = NULL;
    STARTUPINFOW si = {};
    PROCESS_INFORMATION pi = {};
    wchar_t *line = command_line(argv);

    // Room for a whole message, so that writing it never waits on a program
    // that writes before it reads.
    bool ok = line != NULL && CreatePipe(&to_read, &to_write, &inherit, 65536) &&
              CreatePipe(&from_read, &from_write, &inherit, 65536) &&
              SetHandleInformation(to_write, HANDLE_FLAG_INHERIT, 0) &&
              SetHandleInformation(from_read, HANDLE_FLAG_INHERIT, 0);
    if (ok) {
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = to_read;
        si.hStdOutput = from_write;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        ok = CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi) != 0;
    }
    const DWORD error = ok ? 0 : line == NULL ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
    free(line);
    for (HANDLE h : {to_read, from_write})  // the child's ends, which it has now
        if (h != NULL)
            CloseHandle(h);
    if (!ok) {
        for (HANDLE h : {to_write, from_read})
            if (h != NULL)
                CloseHandle(h);
        errno_from(error);
        return false;
    }
    CloseHandle(pi.hThread);
    c->process = (intptr_t)pi.hProcess;
    c->to = (intptr_t)to_write;
    c->from = (intptr_t)from_read;
    return true;
}

bool write_to(CHILD *c, const uint8_t *p, size_t n)
{
    while (n > 0) {
        DWORD done = 0;
        if (!WriteFile((HANDLE)c->to, p, (DWORD)(n < 65536 ? n : 65536), &done, NULL) || done == 0)
            return false;
        p += done;
        n -= done;
    }
    return true;
}

void close_to(CHILD *c)
{
    if (c->to != 0)
        CloseHandle((HANDLE)c->to);
    c->to = 0;
}

long read_from(CHILD *c, uint8_t *p, size_t n)
{
    DWORD got = 0;

    if (ReadFile((HANDLE)c->from, p, (DWORD)(n < 65536 ? n : 65536), &got, NULL))
        return (long)got;
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;  // its end
}

void end_program(CHILD *c, CHILD_END *end)
{
    DWORD code = 1;

    close_to(c);
    if (c->from != 0)
        CloseHandle((HANDLE)c->from);
    c->from = 0;
    (void)WaitForSingleObject((HANDLE)c->process, INFINITE);
    (void)GetExitCodeProcess((HANDLE)c->process, &code);
    CloseHandle((HANDLE)c->process);
    end->signaled = false;
    end->code = (int)code;
}

bool program_beside(const char *name, char *path, size_t room)
{
    char self[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(NULL, self, sizeof self);

    if (n == 0 || n >= sizeof self)
        return false;
    char *slash = strrchr(self, '\\');
    if (slash == NULL)
        return false;
    *slash = '\0';
    const int len = snprintf(path, room, "%s\\%s.exe", self, name);
    return len > 0 && (size_t)len < room && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}
