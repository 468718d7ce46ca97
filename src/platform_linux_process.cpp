// Programs started by swugimg on Linux, with pipes to their standard input
// and output: signer programs and the PKCS#11 helper, which is found
// beside swugimg; see platform.h.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include "platform.h"

extern char **environ;

bool start_program(const char *const *argv, CHILD *c)
{
    int to[2] = {-1, -1}, from[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    sigset_t defaults;
    pid_t pid = -1;

    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {to[0], to[1], from[0], from[1]})
            if (fd >= 0)
                (void)close(fd);  // never used
        errno = error;
        return false;
    }
    // What this program ignores for itself, a write to a closed pipe and
    // past a file size limit, the program started is not made to ignore.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    int error = posix_spawn_file_actions_init(&actions);
    if (error == 0) {
        error = posix_spawnattr_init(&attr);
        if (error == 0) {
            (void)posix_spawnattr_setsigdefault(&attr, &defaults);
            (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
            if ((error = posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO)) == 0 &&
                (error = posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO)) == 0)
                error = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
            (void)posix_spawnattr_destroy(&attr);
        }
        (void)posix_spawn_file_actions_destroy(&actions);
    }
    (void)close(to[0]);  // the child's ends, which it has now
    (void)close(from[1]);
    if (error != 0) {
        (void)close(to[1]);
        (void)close(from[0]);
        errno = error;
        return false;
    }
    c->process = pid;
    c->to = to[1];
    c->from = from[0];
    return true;
}

bool write_to(CHILD *c, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write((int)c->to, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

void close_to(CHILD *c)
{
    if (c->to >= 0)
        (void)close((int)c->to);  // a pipe, whose close reports nothing worth knowing
    c->to = -1;
}

long read_from(CHILD *c, uint8_t *p, size_t n)
{
    for (;;) {
        const ssize_t got = read((int)c->from, p, n);
        if (got >= 0 || errno != EINTR)
            return (long)got;
    }
}

void end_program(CHILD *c, CHILD_END *end)
{
    int status = 0;

    close_to(c);
    if (c->from >= 0)
        (void)close((int)c->from);
    c->from = -1;
    while (waitpid((pid_t)c->process, &status, 0) < 0 && errno == EINTR)
        ;
    end->signaled = WIFSIGNALED(status);
    end->code = end->signaled ? WTERMSIG(status) : WEXITSTATUS(status);
}

bool program_beside(const char *name, char *path, size_t room)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);

    if (n <= 0)
        return false;
    self[n] = '\0';
    char *slash = strrchr(self, '/');
    if (slash == NULL)
        return false;
    *slash = '\0';
    for (const char *folder : {"", "/../libexec/swug"}) {
        const int len = snprintf(path, room, "%s%s/%s", self, folder, name);
        if (len > 0 && (size_t)len < room && access(path, X_OK) == 0)
            return true;
    }
    return false;
}
