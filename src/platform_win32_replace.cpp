// Replacing an output on Windows: a temporary file beside it, filled and
// moved over it; see output.h. The temporary file is deleted at its last
// close until it is whole, so that a process ended from outside (the Task
// Manager, TerminateProcess) leaves nothing.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform_win32.h"
#include <sddl.h>

// Where the temporary file goes: the directory part of name, up to and
// including its last separator.
static size_t directory_length(const char *name)
{
    size_t n = 0;

    for (size_t i = 0; name[i] != '\0'; i++) {
        if (is_lead_byte((unsigned char)name[i]) && name[i + 1] != '\0')
            i++;  // the second byte of a double-byte character
        else if (name[i] == '/' || name[i] == '\\' || name[i] == ':')
            n = i + 1;
    }
    return n;
}

// A secret's file: full access for its owner, and none for anyone else, the
// folder's inheritable permissions ignored. NULL: what the folder passes on.
static SECURITY_ATTRIBUTES *owner_alone(OutputFile *out, SECURITY_ATTRIBUTES *sa)
{
    PSECURITY_DESCRIPTOR sd = NULL;

    if ((out->flags & WRITE_SECRET) == 0)
        return NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, NULL))
        return NULL;
    sa->nLength = sizeof *sa;
    sa->lpSecurityDescriptor = sd;
    sa->bInheritHandle = FALSE;
    return sa;
}

// Sets or clears the deletion of h at its last close.
static bool delete_on_close(HANDLE h, bool yes)
{
    FILE_DISPOSITION_INFO d = {};

    d.DeleteFile = yes;
    return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d) != 0;
}

// Gives the open file h the name `name`, replacing a file there where asked.
static bool rename_open(HANDLE h, const char *name, bool replace)
{
    wchar_t wide[LONG_PATH], full[LONG_PATH];
    union {
        FILE_RENAME_INFO info;
        // cppcheck-suppress unusedStructMember ; room for the name that follows the record
        char room[sizeof(FILE_RENAME_INFO) + LONG_PATH * sizeof(wchar_t)];
    } r = {};

    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, wide, LONG_PATH) == 0)
        return false;
    const DWORD n = GetFullPathNameW(wide, LONG_PATH, full, NULL);
    if (n == 0 || n >= LONG_PATH)
        return false;
    r.info.ReplaceIfExists = replace;
    r.info.RootDirectory = NULL;
    r.info.FileNameLength = n * sizeof(wchar_t);
    memcpy(r.info.FileName, full, (n + 1) * sizeof(wchar_t));
    return SetFileInformationByHandle(h, FileRenameInfo, &r, (DWORD)(sizeof r.info + n * sizeof(wchar_t))) != 0;
}

Step make_temp(OutputFile *out)
{
    const size_t dir = directory_length(out->target);
    DWORD error = ERROR_FILE_EXISTS;
    SECURITY_ATTRIBUTES sa, *security = owner_alone(out, &sa);

    if ((out->flags & WRITE_SECRET) != 0 && security == NULL) {
        errno_from_last_error();
        return FAILED;
    }

    EnterCriticalSection(&temp_lock);
    for (int n = 0; out->temp_handle == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS && n < 100; n++) {
        if (snprintf(out->temp, LONG_PATH, "%.*s.swug-%lu-%d.tmp", (int)dir, out->target, GetCurrentProcessId(), n) >=
            LONG_PATH) {
            error = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        // Shared for deletion, so that the console handler can remove it
        // while it is open; opened for it, so that it goes at its close.
        out->temp_handle = CreateFileA(out->temp, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, security, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, NULL);
        error = out->temp_handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    out->temp_live = out->temp_handle != INVALID_HANDLE_VALUE;
    // Where the file system will not delete it at its close, it is removed
    // by name, as the console handler does.
    out->deleting = out->temp_live && delete_on_close(out->temp_handle, true);
    LeaveCriticalSection(&temp_lock);
    if (security != NULL)
        LocalFree(security->lpSecurityDescriptor);
    if (out->temp_live)
        return DONE;
    SetLastError(error);
    errno_from_last_error();
    return error == ERROR_ACCESS_DENIED ? NOT_ALLOWED : FAILED;
}

// The new file, made in the same folder, gets the permissions the folder
// passes on, as any new file there does. One deleted at its close stays
// open until it is renamed.
bool fill_temp(OutputFile *out, const Content *c, bool durable)
{
    bool ok = put(out->temp_handle, c);

    if (ok && durable && !FlushFileBuffers(out->temp_handle)) {
        errno_from_last_error();
        ok = false;
    }
    if (!out->deleting) {
        ok = closed(out->temp_handle, ok);
        out->temp_handle = INVALID_HANDLE_VALUE;
    }
    return ok;
}

// Once whole, the file is kept, then renamed through its own handle: only
// between those two calls does a process ended from outside leave it. A
// file that another program holds open without sharing its deletion cannot
// be replaced, though it may be written.
Step rename_temp(OutputFile *out)
{
    const bool replace = (out->flags & WRITE_NEW) == 0;
    DWORD error = 0;

    EnterCriticalSection(&temp_lock);
    if (out->deleting) {
        if (!delete_on_close(out->temp_handle, false) || !rename_open(out->temp_handle, out->target, replace)) {
            error = GetLastError();
            (void)delete_on_close(out->temp_handle, true);
        }
        if (!CloseHandle(out->temp_handle) && error == 0)
            error = GetLastError();  // renamed, but perhaps not whole: the run fails
        out->temp_handle = INVALID_HANDLE_VALUE;
        out->deleting = false;
        out->temp_live = error != 0 && GetFileAttributesA(out->temp) != INVALID_FILE_ATTRIBUTES;
    } else if (MoveFileExA(out->temp, out->target, replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        out->temp_live = false;
    } else {
        error = GetLastError();
    }
    LeaveCriticalSection(&temp_lock);
    if (error == 0)
        return DONE;
    SetLastError(error);
    errno_from_last_error();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? NOT_ALLOWED : FAILED;
}

void drop_temp(OutputFile *out)
{
    EnterCriticalSection(&temp_lock);
    if (out->temp_handle != INVALID_HANDLE_VALUE)
        (void)CloseHandle(out->temp_handle);  // deleted with it
    out->temp_handle = INVALID_HANDLE_VALUE;
    out->deleting = false;
    (void)DeleteFileA(out->temp);  // nothing more can be done when even this fails
    out->temp_live = false;
    LeaveCriticalSection(&temp_lock);
}
