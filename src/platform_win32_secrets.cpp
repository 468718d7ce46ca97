// Keeping secrets on Windows: out of crash reports, and wiped; and the
// memory the machine has, which a password may need; see platform.h.
#include "platform_win32.h"

uint64_t physical_memory(void)
{
    MEMORYSTATUSEX status;

    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : UINT64_MAX;
}

// Windows writes no core files; a crash report would be made by Windows
// Error Reporting, which the process is kept out of.
void protect_secrets(void)
{
    (void)SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void wipe(void *p, size_t n)
{
    SecureZeroMemory(p, n);
}
