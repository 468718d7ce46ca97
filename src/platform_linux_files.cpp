// Names, text and reading on Linux: arguments and the current directory as
// given, standard input, the size and identity of a file, and folders;
// see platform.h.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

bool args_are_exact(void)
{
    return true;
}

char *current_dir(char *buf, int size)
{
    return getcwd(buf, (size_t)size);
}

bool backslash_is_separator(void)
{
    return false;
}

bool is_lead_byte(unsigned char)
{
    return false;
}

bool put_text(FILE *f, const char *s, size_t n)
{
    return n == 0 || fwrite(s, 1, n, f) == n;
}

FILE *binary_stdin(void)
{
    return stdin;
}

int64_t file_size(FILE *f)
{
    return fseeko(f, 0, SEEK_END) == 0 ? (int64_t)ftello(f) : -1;
}

void fresh_pages(void *p, size_t n)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t start = ((uintptr_t)p + page - 1) & ~(page - 1), end = ((uintptr_t)p + n) & ~(page - 1);

    // MAP_POPULATE makes them all in one call, where a fault a page costs the
    // read of a megabyte image a third of its time. mmap(2) promises nothing
    // of the pages when it fails: they may be gone, and the read into them
    // then fails with EFAULT, which fails the run instead of writing a wrong
    // payload.
    if (end > start)
        (void)mmap(reinterpret_cast<void *>(start), end - start, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1, 0);
}

void file_id(FILE *f, FileId *id)
{
    struct stat st;

    id->known = fstat(fileno(f), &st) == 0;
    id->volume = id->known ? (uint64_t)st.st_dev : 0;
    id->index = id->known ? (uint64_t)st.st_ino : 0;
}

int file_kind(const char *name)
{
    struct stat st;

    if (stat(name, &st) == 0)
        return S_ISDIR(st.st_mode) ? A_FOLDER : A_FILE;
    return errno == ENOENT || errno == ENOTDIR ? NO_FILE : -1;
}

static int by_bytes(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

char **folder_names(const char *dir)
{
    DIR *d = opendir(dir);
    char **names = NULL;
    size_t n = 0, room = 0;
    bool ok = d != NULL;

    for (struct dirent *e; ok && (errno = 0, e = readdir(d)) != NULL;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (n + 2 > room) {
            room = room * 2 + 16;
            char **more = static_cast<char **>(realloc(names, room * sizeof *names));
            ok = more != NULL;
            names = ok ? more : names;
        }
        const size_t len = strlen(dir) + 1 + strlen(e->d_name) + 1;
        if (ok && (names[n] = static_cast<char *>(malloc(len))) != NULL)
            (void)snprintf(names[n++], len, "%s/%s", dir, e->d_name);
        else
            ok = false;
    }
    ok = ok && errno == 0;
    const int error = ok ? 0 : errno != 0 ? errno : ENOMEM;
    if (d != NULL)
        (void)closedir(d);  // read only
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
