// The start of swug and swugimg on Windows: Ctrl-C, Ctrl-Break and closing
// the console window, which remove an output's temporary file and give the
// console back first; see platform.h.
#include "platform_win32.h"

// What the console control handler must reach, and so file-scope.
OutputFile being_made;
CRITICAL_SECTION temp_lock;
HANDLE volatile console_changed = INVALID_HANDLE_VALUE;
DWORD saved_console_mode;

// Ctrl-C, Ctrl-Break and closing the console window: the temporary file goes,
// then the default handler ends the process. The lock stays taken, so that
// the program cannot go on to rename the deleted file or to write in place.
static BOOL WINAPI remove_temp_and_die(DWORD)
{
    if (console_changed != INVALID_HANDLE_VALUE)
        (void)SetConsoleMode(console_changed, saved_console_mode);
    EnterCriticalSection(&temp_lock);
    if (being_made.temp_live)
        (void)DeleteFileA(being_made.temp);
    being_made.temp_live = false;
    return FALSE;
}

void platform_start(void)
{
    InitializeCriticalSection(&temp_lock);
    (void)SetConsoleCtrlHandler(remove_temp_and_die, TRUE);
}
