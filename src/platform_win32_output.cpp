// Finding an output on Windows, and writing one in place; see output.h for
// the steps and output.cpp for the rule.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform_win32.h"

OutputFile *new_output(unsigned flags)
{
    OutputFile *out = &being_made;

    out->flags = flags;
    out->target[0] = out->temp[0] = '\0';
    out->temp_handle = INVALID_HANDLE_VALUE;
    out->deleting = false;
    out->temp_live = false;
    return out;
}

static bool write_all(HANDLE h, const uint8_t *p, size_t n)
{
    while (n > 0) {
        DWORD done = 0;
        const DWORD chunk = (DWORD)std::min(n, (size_t)0x40000000u);
        if (!WriteFile(h, p, chunk, &done, NULL) || done == 0) {
            errno_from_last_error();
            return false;
        }
        p += done;
        n -= done;
    }
    return true;
}

bool put(HANDLE h, const Content *c)
{
    return write_all(h, c->head, c->head_len) && write_all(h, c->body, c->body_len);
}

// Closes h after a write that went as `ok` says; a failed close fails it too,
// and errno keeps the first reason.
bool closed(HANDLE h, bool ok)
{
    if (!CloseHandle(h) && ok) {
        errno_from_last_error();
        ok = false;
    }
    return ok;
}

static Output refused(int error)
{
    errno = error;
    return OUTPUT_REFUSED;
}

static Output refused_by_last_error(void)
{
    errno_from_last_error();
    return OUTPUT_REFUSED;
}

// Whether h, a file on a disk, holds exactly the input's bytes, and so may be
// the input under another identity (a network share may give one file two).
// A file of the input's size that cannot be read to tell may be; an empty
// input has nothing to lose.
static bool holds_input(HANDLE h, const BY_HANDLE_FILE_INFORMATION *info, const Input *input)
{
    uint8_t buf[65536];
    const uint64_t size = (uint64_t)info->nFileSizeHigh << 32 | info->nFileSizeLow;

    if (input == NULL || input->size == 0 || size != input->size)
        return false;
    for (size_t at = 0; at < input->size;) {
        const DWORD want = (DWORD)std::min(input->size - at, sizeof buf);
        OVERLAPPED where = {};
        DWORD n = 0;
        where.Offset = (DWORD)at;
        if (!ReadFile(h, buf, want, &n, &where) || n == 0)
            return true;
        if (memcmp(buf, input->bytes + at, n) != 0)
            return false;
        at += n;
    }
    return true;
}

Output find_output(OutputFile *out, const char *name, const Input *input, bool *is_input)
{
    BY_HANDLE_FILE_INFORMATION info;
    DWORD attrs, type;
    FileId found;
    HANDLE h;

    if (snprintf(out->target, LONG_PATH, "%s", name) >= LONG_PATH)
        return refused(ENAMETOOLONG);
    attrs = GetFileAttributesA(name);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? OUTPUT_NEW : refused_by_last_error();
    // A link (or other reparse point) stays what it is; a directory fails.
    if (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return OUTPUT_IN_PLACE;
    // The read-only attribute holds even for administrators; opening for
    // writing answers for the rest: the ACL, a file another program holds.
    // Read access too, where allowed, so that holds_input can look.
    if (attrs & FILE_ATTRIBUTE_READONLY)
        return refused(EACCES);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileA(name, GENERIC_WRITE, share, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return refused_by_last_error();
    type = GetFileType(h);
    const bool known = identify(h, &found, &info);
    // CON, NUL and the like are devices; a file with several names keeps them.
    const bool in_place = type != FILE_TYPE_DISK || !known || info.nNumberOfLinks != 1;
    // Only its content tells where a share gives one file two identities.
    if (!in_place)
        *is_input = may_be_input(input, found.volume, found.index) || holds_input(h, &info, input);
    CloseHandle(h);
    return in_place ? OUTPUT_IN_PLACE : OUTPUT_FILE;
}

// Opened without truncating, for reading too where that is allowed, so that
// holds_input can look; a file on a disk is emptied only once it is known
// not to be `input`. A read moves the position that the write then starts
// at, so it is set back first.
bool write_in_place(OutputFile *out, const Content *c, const Input *input)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = CreateFileA(out->target, GENERIC_READ | GENERIC_WRITE, share, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           NULL);
    BY_HANDLE_FILE_INFORMATION info;
    FileId found;
    bool ok = true;

    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileA(out->target, GENERIC_WRITE, share, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        errno_from_last_error();
        return false;
    }
    if (GetFileType(h) == FILE_TYPE_DISK) {
        if (!identify(h, &found, &info) || may_be_input(input, found.volume, found.index) ||
            holds_input(h, &info, input)) {
            errno = EPERM;
            ok = false;
        } else if (SetFilePointer(h, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h)) {
            errno_from_last_error();
            ok = false;
        }
    }
    return closed(h, ok && put(h, c));
}

void end_output(OutputFile *)
{
}
