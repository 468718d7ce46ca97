// What the Windows platform files share: the output being made and the
// console as a password prompt found it, which the console control handler
// in platform_win32_start.cpp must reach, and what the files of the output
// and of its replacement both use.
#ifndef SWUG_PLATFORM_WIN32_H
#define SWUG_PLATFORM_WIN32_H

#ifndef NOMINMAX
#define NOMINMAX  // std::min, not the macro windows.h would define
#endif
#include <windows.h>

#include "output.h"

// Room for an output name and the temporary file beside it.
#define LONG_PATH 4096

// The output being made.
struct OutputFile {
    unsigned flags;          // write_file's
    char target[LONG_PATH];  // the output's name
    HANDLE temp_handle;      // the temporary file while it is open
    bool deleting;           // whether it is deleted at its last close, as while it is not whole
    char temp[LONG_PATH];    // its name
    bool temp_live;          // whether it exists
};

// The output being made, whose temporary file the console handler removes.
extern OutputFile being_made;
// Held while the temporary file is made, renamed or removed, and by the
// console handler, which never gives it back.
extern CRITICAL_SECTION temp_lock;
// The console input whose echo a password prompt turned off, and its mode
// before, which the console handler gives back.
extern HANDLE volatile console_changed;
extern DWORD saved_console_mode;

// errno for the last Windows error, so that the caller can say what failed.
void errno_from_last_error(void);
// The file an open handle is, and in *info what else the system says of it.
bool identify(HANDLE h, FileId *id, BY_HANDLE_FILE_INFORMATION *info);
// Writes the content whole to h; false with errno on failure.
bool put(HANDLE h, const Content *c);
// Closes h after a write that went as `ok` says; a failed close fails it too,
// and errno keeps the first reason.
bool closed(HANDLE h, bool ok);

#endif
