// PKCS#11 modules on Linux, and the standard streams that swugimg-pkcs11
// talks over; see platform.h.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform.h"

void *load_module(const char *path, char *why, size_t room)
{
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);

    if (module == NULL)
        (void)snprintf(why, room, "%s", dlerror());
    return module;
}

void *module_symbol(void *module, const char *name)
{
    return dlsym(module, name);
}

void unload_module(void *module)
{
    (void)dlclose(module);
}

const char *proxy_module(void)
{
    // Where p11-kit said it is when this was built, then where
    // distributions put it.
    static const char *const places[] = {SWUG_PROXY_MODULE, "/usr/lib64/p11-kit-proxy.so", "/usr/lib/p11-kit-proxy.so"};

    for (const char *place : places)
        if (place[0] != '\0' && access(place, R_OK) == 0)
            return place;
    return NULL;
}

void binary_stdio(void)
{
    (void)setvbuf(stdin, NULL, _IONBF, 0);
    (void)setvbuf(stdout, NULL, _IONBF, 0);
}
