// PKCS#11 modules on Windows, and the standard streams that swugimg-pkcs11
// talks over; see platform.h.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "platform.h"

void *load_module(const char *path, char *why, size_t room)
{
    wchar_t wide[MAX_PATH * 4];
    HMODULE module = NULL;

    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_PATH * 4) > 0)
        module = LoadLibraryW(wide);
    if (module == NULL)
        (void)snprintf(why, room, "Windows error %lu", GetLastError());
    return module;
}

void *module_symbol(void *module, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void unload_module(void *module)
{
    (void)FreeLibrary(static_cast<HMODULE>(module));
}

// p11-kit is no part of Windows: a module is always named.
const char *proxy_module(void)
{
    return NULL;
}

void binary_stdio(void)
{
    (void)_setmode(_fileno(stdin), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)setvbuf(stdin, NULL, _IONBF, 0);
    (void)setvbuf(stdout, NULL, _IONBF, 0);
}
