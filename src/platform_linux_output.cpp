// Finding an output on Linux, and writing one in place; see output.h for
// the steps and output.cpp for the rule. Every name is taken relative to
// the directory it is in, opened once. It uses what only Linux has: statx,
// O_PATH, /proc.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>

#include "platform_linux.h"

OutputFile *new_output(unsigned flags)
{
    OutputFile *out = &being_made;

    out->flags = flags;
    out->dir = out->old_fd = out->named_fd = out->temp_fd = -1;
    out->base[0] = out->old_path[0] = out->temp_name[0] = '\0';
    out->has_old = false;
    out->old.st_mode = 0;
    out->through = NULL;
    out->temp_live = 0;
    out->unnamed = false;
    return out;
}

static bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0)
            errno = EIO;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool put(int fd, const Content *c)
{
    return write_all(fd, c->head, c->head_len) && write_all(fd, c->body, c->body_len);
}

static bool is_input(const Input *input, const struct stat *st)
{
    return may_be_input(input, (uint64_t)st->st_dev, (uint64_t)st->st_ino);
}

static Output refused(int why)
{
    errno = why;
    return OUTPUT_REFUSED;
}

// Opens the directory that path (relative to `at`) names its last part in,
// and puts that part in base. -1 when either cannot be had.
static int open_parent(int at, const char *path, char (&base)[NAME_MAX + 1])
{
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    const char *last = slash != NULL ? slash + 1 : path;
    const int len = snprintf(base, sizeof base, "%s", last);

    if (len <= 0 || len >= (int)sizeof base) {
        errno = len == 0 ? EISDIR : ENAMETOOLONG;
        return -1;
    }
    if (slash == NULL)
        return openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int dir_len = slash == path ? 1 : (int)(slash - path);  // "/name" is in "/"
    if (snprintf(dir, sizeof dir, "%.*s", dir_len, path) >= (int)sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return openat(at, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether dir is in /proc, whose links name open files (a process's
// descriptors, its directories), not paths: the text of /proc/PID/fd/N can
// be "/memfd:buf (deleted)", "pipe:[123]", or the old name of a file that
// another has since taken. Only the kernel can follow them.
static bool in_proc(int dir)
{
    struct statfs fs;

    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The descriptor of this process that `base` in `dir` stands for, however
// the name that led there was spelt (/dev/fd//1, /proc/self/./fd/1, a link
// to /dev/stdout): dir must be this process's or this thread's descriptor
// directory in /proc, and base a descriptor number in it. -1 otherwise.
static int own_descriptor(int dir, const char *base)
{
    static const char *const own_dirs[] = {"/proc/self/fd", "/proc/thread-self/fd"};
    struct stat found, own;
    char *end;

    // /proc spells a number one way only: "01" is no descriptor.
    if (base[0] < '0' || base[0] > '9' || (base[0] == '0' && base[1] != '\0'))
        return -1;
    errno = 0;
    const long n = strtol(base, &end, 10);
    if (errno != 0 || *end != '\0' || n > INT_MAX || !in_proc(dir) || fstat(dir, &found) != 0)
        return -1;
    for (const char *path : own_dirs)
        if (stat(path, &own) == 0 && own.st_dev == found.st_dev && own.st_ino == found.st_ino)
            return (int)n;
    return -1;
}

// Follows the output's links to the file they lead to, which is the one to
// replace: a link stays a link. Whatever leads to a descriptor of this
// process is that descriptor, and another link in /proc is written through
// the name as given. *behind_link tells whether a link was followed.
static Output follow_links(OutputFile *out, bool *behind_link)
{
    char link[PATH_MAX];

    for (int hops = 0; hops <= 40; hops++) {
        *behind_link = hops > 0;
        out->named_fd = own_descriptor(out->dir, out->base);
        if (out->named_fd != -1)
            return OUTPUT_IN_PLACE;
        if (fstatat(out->dir, out->base, &out->old, AT_SYMLINK_NOFOLLOW) != 0) {
            out->old.st_mode = 0;
            return errno == ENOENT ? OUTPUT_NEW : OUTPUT_REFUSED;
        }
        if (!S_ISLNK(out->old.st_mode))
            return OUTPUT_FILE;
        if (in_proc(out->dir))
            return OUTPUT_IN_PLACE;
        const ssize_t n = readlinkat(out->dir, out->base, link, sizeof link);
        if (n < 0)
            return OUTPUT_REFUSED;
        if (n == 0 || (size_t)n >= sizeof link)
            return refused(ENAMETOOLONG);
        link[n] = '\0';
        const int dir = open_parent(link[0] == '/' ? AT_FDCWD : out->dir, link, out->base);
        (void)close(out->dir);
        out->dir = dir;
        if (dir == -1)
            return OUTPUT_REFUSED;
    }
    return refused(ELOOP);
}

// Whether fd, a regular file, holds exactly the input's bytes, and so may be
// the input under another identity. A file of the input's size that cannot
// be read to tell may be; an empty input has nothing to lose.
static bool holds_input(int fd, const struct stat *st, const Input *input)
{
    uint8_t buf[65536];

    if (input == NULL || input->size == 0 || !S_ISREG(st->st_mode) || (uint64_t)st->st_size != input->size)
        return false;
    for (size_t at = 0; at < input->size;) {
        const size_t want = std::min(input->size - at, sizeof buf);
        const ssize_t n = pread(fd, buf, want, (off_t)at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        if (memcmp(buf, input->bytes + at, (size_t)n) != 0)
            return false;
        at += (size_t)n;
    }
    return true;
}

Output find_output(OutputFile *out, const char *name, const Input *input, bool *output_is_input)
{
    struct stat followed;
    bool behind_link = false;
    Output found;

    out->dir = open_parent(AT_FDCWD, name, out->base);
    if (out->dir == -1)
        return OUTPUT_REFUSED;
    found = follow_links(out, &behind_link);
    if (found == OUTPUT_IN_PLACE && out->named_fd == -1)
        out->through = name;
    // Behind a link, what was found must be what the system finds, so that
    // nothing is ever made at a name the user did not give.
    if (behind_link && found == OUTPUT_NEW && stat(name, &followed) == 0)
        return refused(EINVAL);
    if (found != OUTPUT_FILE)
        return found;
    if (behind_link && stat(name, &followed) != 0)
        return OUTPUT_REFUSED;
    if (behind_link && (followed.st_dev != out->old.st_dev || followed.st_ino != out->old.st_ino))
        return refused(EINVAL);
    if (!S_ISREG(out->old.st_mode) || out->old.st_nlink > 1)
        return OUTPUT_IN_PLACE;
    // The system's own answer, with the effective user's rights: permission
    // bits, ACLs, a read-only mount. For the file's owner the permission bits
    // are the answer; a read-only mount then fails the temporary file.
    const bool owner_may_write = out->old.st_uid == geteuid() && (out->old.st_mode & S_IWUSR) != 0;
    if (!owner_may_write && faccessat(out->dir, out->base, W_OK, AT_EACCESS) != 0)
        return OUTPUT_REFUSED;
    // Read access, for its extended attributes; without it, they are read
    // through its name in /proc.
    out->old_fd = openat(out->dir, out->base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (out->old_fd == -1 && errno == EACCES) {
        out->old_fd = openat(out->dir, out->base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        (void)snprintf(out->old_path, sizeof out->old_path, "/proc/self/fd/%d", out->old_fd);
    }
    if (out->old_fd == -1 || fstat(out->old_fd, &out->old) != 0)
        return OUTPUT_REFUSED;
    if (!S_ISREG(out->old.st_mode) || out->old.st_nlink > 1)
        return refused(EAGAIN);  // changed while it was looked at
    out->has_old = true;
    // Only its content tells where a file system gives one file two
    // identities (sshfs).
    *output_is_input = is_input(input, &out->old) || holds_input(out->old_fd, &out->old, input);
    return OUTPUT_FILE;
}

// Opens the output to write it where it is, for reading too where it is a
// regular file, so that holds_input can look. A name only the kernel can
// follow is opened as given, and must exist; it opens without waiting, so
// that a pipe nobody reads fails instead of hanging.
static int open_in_place(const OutputFile *out)
{
    struct stat st;
    const bool regular = out->through != NULL ? stat(out->through, &st) == 0 && S_ISREG(st.st_mode)
                                              : out->old.st_mode == 0 || S_ISREG(out->old.st_mode);
    const int common = O_NOCTTY | O_CLOEXEC;
    const int accesses[] = {O_RDWR, O_WRONLY};
    int fd = -1;

    for (int access : accesses) {
        if (access == O_RDWR && !regular)
            continue;  // a reader of its own would let a FIFO fill up and wait forever
        fd = out->through != NULL ? open(out->through, access | O_NONBLOCK | common)
                                  : openat(out->dir, out->base, access | O_CREAT | O_NOFOLLOW | common, 0666);
        if (fd != -1 || errno != EACCES)
            break;
    }
    if (fd != -1 && out->through != NULL && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        (void)close(fd);  // just opened, and written nothing: it closes, leaving errno as fcntl set it
        return -1;
    }
    return fd;
}

bool write_in_place(OutputFile *out, const Content *c, const Input *input)
{
    const bool own = out->named_fd == -1;
    const int fd = own ? open_in_place(out) : out->named_fd;
    struct stat st;
    bool ok;

    // A descriptor is written at its position, so that `>>` appends and the
    // other lines of a `{ ...; } > f` group stay; a file opened here is
    // emptied first.
    ok = fd != -1 && fstat(fd, &st) == 0;
    if (ok && (is_input(input, &st) || holds_input(fd, &st, input))) {
        errno = EPERM;
        ok = false;
    }
    ok = ok && (!own || !S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0) && put(fd, c);
    if (own && fd != -1)
        ok = close(fd) == 0 && ok;
    return ok;
}

// The old file is let go of before the rename: a file still open when its
// last name goes is first put on the file system's list of orphans, and
// only freed at the close, which costs ext4 a second journal update.
void let_go_of_old(OutputFile *out)
{
    if (out->old_fd != -1)
        (void)close(out->old_fd);  // opened only to read; nothing was written
    out->old_fd = -1;
    out->old_path[0] = '\0';
}

void end_output(OutputFile *out)
{
    let_go_of_old(out);
    if (out->dir != -1)
        (void)close(out->dir);  // opened only to look up names in
}
