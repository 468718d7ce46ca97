// Names, text and reading on Windows: arguments and the current directory
// exactly as typed or refused, standard input, the size and identity of a
// file, and folders; see platform.h.
#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform_win32.h"
#include <shellapi.h>

// errno for the last Windows error, so that the caller can say what failed.
void errno_from_last_error(void)
{
    static const struct {
        DWORD error;
        int errno_value;
    } table[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT},      {ERROR_PATH_NOT_FOUND, ENOENT},  {ERROR_ACCESS_DENIED, EACCES},
        {ERROR_SHARING_VIOLATION, EACCES},   {ERROR_LOCK_VIOLATION, EACCES},  {ERROR_DISK_FULL, ENOSPC},
        {ERROR_HANDLE_DISK_FULL, ENOSPC},    {ERROR_WRITE_PROTECT, EROFS},    {ERROR_NOT_SAME_DEVICE, EXDEV},
        {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG}, {ERROR_INVALID_NAME, EINVAL}, {ERROR_FILE_EXISTS, EEXIST},
        {ERROR_ALREADY_EXISTS, EEXIST},      {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    };
    const DWORD error = GetLastError();

    errno = EIO;
    for (const auto &e : table)
        if (e.error == error)
            errno = e.errno_value;
}

// Whether w converts to the active code page exactly, with no character
// replaced by a lookalike or a default.
static bool exact_in_code_page(const wchar_t *w)
{
    const UINT cp = GetACP();
    BOOL lookalike = FALSE;

    if (cp == CP_UTF8)
        return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, NULL, 0, NULL, NULL) > 0;
    return WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w, -1, NULL, 0, NULL, &lookalike) > 0 && !lookalike;
}

// The C runtime's argv is the 8-bit form of the command line. It is exact when
// every argument after the program's own name converts exactly.
bool args_are_exact(void)
{
    int n = 0;
    wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
    bool exact = w != NULL;

    for (int i = 1; exact && i < n; i++)
        exact = exact_in_code_page(w[i]);
    LocalFree(w);
    return exact;
}

char *current_dir(char *buf, int size)
{
    static wchar_t w[32768];
    const DWORD n = GetCurrentDirectoryW(32768, w);

    if (n == 0 || n >= 32768 || !exact_in_code_page(w))
        return NULL;
    return _getcwd(buf, size);
}

bool backslash_is_separator(void)
{
    return true;
}

bool is_lead_byte(unsigned char c)
{
    return IsDBCSLeadByte(c) != 0;
}

// Windows' ftell counts in 32 bits and wraps past 4 GiB.
int64_t file_size(FILE *f)
{
    return _fseeki64(f, 0, SEEK_END) == 0 ? _ftelli64(f) : -1;
}

// The file an open handle is, and in *info what else the system says of it.
bool identify(HANDLE h, FileId *id, BY_HANDLE_FILE_INFORMATION *info)
{
    id->known = GetFileInformationByHandle(h, info) != 0;
    id->volume = id->known ? info->dwVolumeSerialNumber : 0;
    id->index = id->known ? (uint64_t)info->nFileIndexHigh << 32 | info->nFileIndexLow : 0;
    return id->known;
}

void fresh_pages(void *, size_t)
{
}

void file_id(FILE *f, FileId *id)
{
    BY_HANDLE_FILE_INFORMATION info;

    (void)identify((HANDLE)_get_osfhandle(_fileno(f)), id, &info);
}

FILE *binary_stdin(void)
{
    (void)_setmode(_fileno(stdin), _O_BINARY);  // a console stays what it is
    return stdin;
}

int file_kind(const char *name)
{
    const DWORD attrs = GetFileAttributesA(name);

    if (attrs != INVALID_FILE_ATTRIBUTES)
        return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? A_FOLDER : A_FILE;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return NO_FILE;
    errno_from_last_error();
    return -1;
}

static int by_bytes(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

char **folder_names(const char *dir)
{
    char pattern[LONG_PATH];
    WIN32_FIND_DATAA found;
    char **names = NULL;
    size_t n = 0, room = 0;

    if (snprintf(pattern, sizeof pattern, "%s\\*", dir) >= (int)sizeof pattern) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    HANDLE h = FindFirstFileA(pattern, &found);
    bool ok = h != INVALID_HANDLE_VALUE || GetLastError() == ERROR_FILE_NOT_FOUND;
    int error = ok ? 0 : (errno_from_last_error(), errno);
    for (bool more = h != INVALID_HANDLE_VALUE; ok && more; more = FindNextFileA(h, &found) != 0) {
        if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0)
            continue;
        if (n + 2 > room) {
            room = room * 2 + 16;
            char **grown = static_cast<char **>(realloc(names, room * sizeof *names));
            ok = grown != NULL;
            names = ok ? grown : names;
        }
        const size_t len = strlen(dir) + 1 + strlen(found.cFileName) + 1;
        if (ok && (names[n] = static_cast<char *>(malloc(len))) != NULL)
            (void)snprintf(names[n++], len, "%s\\%s", dir, found.cFileName);
        else
            ok = false;
        error = ok ? 0 : ENOMEM;
    }
    if (ok && h != INVALID_HANDLE_VALUE && GetLastError() != ERROR_NO_MORE_FILES) {
        errno_from_last_error();
        error = errno;
        ok = false;
    }
    if (h != INVALID_HANDLE_VALUE)
        (void)FindClose(h);
    if (names != NULL)
        names[n] = NULL;
    if (!ok) {
        free_names(names);
        errno = error;
        return NULL;
    }
    if (names == NULL)
        names = static_cast<char **>(calloc(1, sizeof *names));
    if (names != NULL)
        qsort(names, n, sizeof *names, by_bytes);
    return names;
}

void free_names(char **names)
{
    for (size_t i = 0; names != NULL && names[i] != NULL; i++)
        free(names[i]);
    free(names);
}
