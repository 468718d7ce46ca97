// Replacing an output on Linux: a temporary file beside it, given the old
// file's owner, mode and extended attributes, filled, and renamed over it;
// see output.h.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "platform_linux.h"

// A file's name in the form of a temporary file of ours: .swug-XXXXXX.
static void temp_name_for_try(int n, char (&name)[16])
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    struct timespec t;

    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    unsigned long long v =
        ((unsigned long long)getpid() << 32) ^ (unsigned long long)t.tv_nsec ^ ((unsigned long long)n << 48);
    v *= 0x9E3779B97F4A7C15ull;
    memcpy(name, ".swug-", 6);
    for (int i = 6; i < 12; i++, v /= 62)
        name[i] = digits[v % 62];
    name[12] = '\0';
}

// A temporary file with no name, where the file system makes one: a process
// killed before it is whole leaves nothing. Elsewhere (FUSE, some overlays)
// one of the name .swug-XXXXXX, which the fatal signals remove. Made with
// the old file's permission bits (0666 for a new one, 0600 for a secret),
// so that the umask or the directory's default ACL narrows them exactly as
// for any new file.
Step make_temp(OutputFile *out)
{
    const mode_t mode = (out->flags & WRITE_SECRET) != 0 ? 0600 : out->has_old ? out->old.st_mode & 0777 : 0666;
    sigset_t fatal, saved;
    int error = EEXIST;
    struct statx dir;

    // In an append-only directory a file can be made, but never renamed or
    // removed again; in an immutable one not even made.
    if (statx(out->dir, "", AT_EMPTY_PATH, STATX_TYPE, &dir) == 0 &&
        (dir.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0)
        return NOT_ALLOWED;
    out->temp_fd = openat(out->dir, ".", O_TMPFILE | O_WRONLY | O_NOCTTY | O_CLOEXEC, mode);
    out->unnamed = out->temp_fd != -1;
    if (out->unnamed)
        return DONE;
    // What says that this file system has no unnamed files; any other
    // reason fails here too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errno == EACCES || errno == EPERM ? NOT_ALLOWED : FAILED;
    fatal_signal_set(&fatal);
    (void)sigprocmask(SIG_BLOCK, &fatal, &saved);
    for (int n = 0; out->temp_fd == -1 && error == EEXIST && n < 100; n++) {
        temp_name_for_try(n, out->temp_name);
        out->temp_fd = openat(out->dir, out->temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        error = out->temp_fd == -1 ? errno : 0;
    }
    out->temp_live = out->temp_fd != -1;
    (void)sigprocmask(SIG_SETMASK, &saved, NULL);
    if (out->temp_fd != -1)
        return DONE;
    errno = error;
    return error == EACCES || error == EPERM ? NOT_ALLOWED : FAILED;
}

// What a file system without owners, modes or attributes (FAT, some network
// file systems) answers when asked to set them.
static bool not_supported(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

static ssize_t old_xattr_names(const OutputFile *out, char *names, size_t size)
{
    return out->old_path[0] != '\0' ? listxattr(out->old_path, names, size) : flistxattr(out->old_fd, names, size);
}

static ssize_t old_xattr(const OutputFile *out, const char *name, char *value, size_t size)
{
    return out->old_path[0] != '\0' ? getxattr(out->old_path, name, value, size)
                                    : fgetxattr(out->old_fd, name, value, size);
}

// Carries the old file's extended attributes over to the temporary file. The
// POSIX ACL is one of them; a user.* or system.* attribute that cannot be
// carried fails, and so does a list that cannot be read, since it may hold
// an ACL. The security and trusted attributes are the system's policy and
// need rights a user lacks; where they cannot be set, the system gives the
// new file its own. A new file that inherited the directory's default ACL,
// where the old file had no ACL, loses it again, so that it grants nothing
// the old one did not. None of this changes the mode's bits from what the
// old file's were or the new file was made with.
static bool carry_xattrs(const OutputFile *out)
{
    static const char acl[] = "system.posix_acl_access";
    char names[65536], value[65536];
    const ssize_t len = old_xattr_names(out, names, sizeof names);
    bool had_acl = false;

    if (len < 0)
        return errno == EOPNOTSUPP;
    for (const char *name = names; name < names + len; name += strlen(name) + 1) {
        const bool required = strncmp(name, "user.", 5) == 0 || strncmp(name, "system.", 7) == 0;
        const ssize_t n = old_xattr(out, name, value, sizeof value);
        had_acl = had_acl || strcmp(name, acl) == 0;
        if ((n < 0 || fsetxattr(out->temp_fd, name, value, (size_t)n, 0) != 0) && required)
            return false;
    }
    if (had_acl)
        return true;
    // Asked first, since a removal rewrites the inode even when there is
    // nothing to remove.
    if (fgetxattr(out->temp_fd, acl, NULL, 0) < 0)
        return errno == ENODATA || errno == EOPNOTSUPP;
    return fremovexattr(out->temp_fd, acl) == 0 || errno == ENODATA;
}

// Owner and group as before where this process may set them; set-id bits
// stay only with the owner and group they were set for. Where the file
// system keeps no modes, the new file keeps the bits it was created with,
// which never allow more than the old file did. Nothing the new file already
// has is set again, since every change rewrites its inode.
// Gives fd the owner and group: 0 done, 1 refused as a user or a file system
// without owners (FAT) refuses, -1 failed otherwise.
static int give_owner(int fd, uid_t uid, gid_t gid)
{
    if (fchown(fd, uid, gid) == 0)
        return 0;
    return not_supported(errno) || errno == EINVAL ? 1 : -1;
}

static bool carry_over(const OutputFile *out)
{
    mode_t mode = out->old.st_mode & 07777;
    struct stat now;
    int owner = 0;

    if (fstat(out->temp_fd, &now) != 0)
        return false;
    const bool new_owner = now.st_uid != out->old.st_uid || now.st_gid != out->old.st_gid;
    if (new_owner)
        owner = give_owner(out->temp_fd, out->old.st_uid, out->old.st_gid);
    if (owner == 1) {
        mode &= ~(mode_t)S_ISUID;
        owner = give_owner(out->temp_fd, (uid_t)-1, out->old.st_gid);
        if (owner == 1)
            mode &= ~(mode_t)S_ISGID;
    }
    if (owner < 0 || !carry_xattrs(out))
        return false;
    // A change of owner may have cleared set-id bits.
    if (!new_owner && (now.st_mode & 07777) == mode)
        return true;
    return fchmod(out->temp_fd, mode) == 0 || not_supported(errno);
}

// A secret's file grants nothing beyond its owner: not even an ACL it took
// from its directory's default ACL.
static bool owner_alone(int fd)
{
    return fremovexattr(fd, "system.posix_acl_access") == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

bool fill_temp(OutputFile *out, const Content *c, bool durable)
{
    const bool secret = (out->flags & WRITE_SECRET) != 0;
    bool ok = (secret ? owner_alone(out->temp_fd) : !out->has_old || carry_over(out)) && put(out->temp_fd, c) &&
              (!durable || fsync(out->temp_fd) == 0);

    // An unnamed file stays open until it is linked, or it is gone.
    if (!out->unnamed) {
        ok = close(out->temp_fd) == 0 && ok;
        out->temp_fd = -1;
    }
    let_go_of_old(out);
    return ok;
}

// Gives the unnamed file the name `name` in the output's directory: by its
// descriptor, or through /proc where the kernel asks for a privilege for
// that (before Linux 6.10). Never replaces a file of that name (EEXIST).
static int link_unnamed(const OutputFile *out, const char *name)
{
    char path[32];

    if (linkat(out->temp_fd, "", out->dir, name, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    (void)snprintf(path, sizeof path, "/proc/self/fd/%d", out->temp_fd);
    return linkat(AT_FDCWD, path, out->dir, name, AT_SYMLINK_FOLLOW);
}

// Links the unnamed file to a temporary name .swug-XXXXXX, so that it can be
// renamed over the old file; the fatal signals remove it from then on.
static int link_temp(OutputFile *out)
{
    sigset_t fatal, saved;
    int linked = -1;

    fatal_signal_set(&fatal);
    (void)sigprocmask(SIG_BLOCK, &fatal, &saved);
    errno = EEXIST;
    for (int n = 0; linked != 0 && errno == EEXIST && n < 100; n++) {
        temp_name_for_try(n, out->temp_name);
        linked = link_unnamed(out, out->temp_name);
    }
    out->temp_live = linked == 0;
    (void)sigprocmask(SIG_SETMASK, &saved, NULL);
    return linked;
}

// Closes the unnamed file once it has a name, and removes that name again
// where the close fails: the file may not be whole.
static int close_linked(OutputFile *out, const char *name)
{
    const int closed = close(out->temp_fd);
    const int error = errno;

    out->temp_fd = -1;
    if (closed != 0)
        (void)unlinkat(out->dir, name, 0);  // nothing more can be done when even this fails
    if (closed != 0 && name == out->temp_name)
        out->temp_live = 0;
    errno = error;
    return closed;
}

// Where no file may be replaced, a file system that cannot rename without
// replacing links the new name instead, which never replaces either.
static int rename_new(OutputFile *out)
{
    if (renameat2(out->dir, out->temp_name, out->dir, out->base, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return -1;
    if (linkat(out->dir, out->temp_name, out->dir, out->base, 0) != 0)
        return -1;
    (void)unlinkat(out->dir, out->temp_name, 0);  // the file is in place; a second name left over is all a failure leaves
    return 0;
}

// An unnamed file is linked straight to a name where there is no file yet:
// nothing but nothing, or the whole file, ever stands there. Replacing a
// file takes a temporary name and a rename, which is the one moment a kill
// leaves something behind. In a sticky directory (/tmp) only a file's owner
// may replace it.
Step rename_temp(OutputFile *out)
{
    int renamed = -1;

    if (out->unnamed && (!out->has_old || (out->flags & WRITE_NEW) != 0)) {
        renamed = link_unnamed(out, out->base);
        if (renamed == 0)
            return close_linked(out, out->base) == 0 ? DONE : FAILED;
        // A file that came meanwhile is replaced, as the one there before
        // would have been.
        if (errno != EEXIST || (out->flags & WRITE_NEW) != 0)
            return errno == EPERM || errno == EACCES ? NOT_ALLOWED : FAILED;
    }
    if (out->unnamed && (link_temp(out) != 0 || close_linked(out, out->temp_name) != 0))
        return errno == EPERM || errno == EACCES ? NOT_ALLOWED : FAILED;
    renamed = (out->flags & WRITE_NEW) != 0 ? rename_new(out) : renameat(out->dir, out->temp_name, out->dir, out->base);
    if (renamed == 0) {
        out->temp_live = 0;
        return DONE;
    }
    return errno == EPERM || errno == EACCES ? NOT_ALLOWED : FAILED;
}

void drop_temp(OutputFile *out)
{
    // Nothing more can be done when even this fails.
    if (out->temp_fd != -1)
        (void)close(out->temp_fd);  // an unnamed file, which goes with it
    out->temp_fd = -1;
    if (out->temp_live)
        (void)unlinkat(out->dir, out->temp_name, 0);
    out->temp_live = 0;
}
