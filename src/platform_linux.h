// What the Linux platform files share: the output being made and the
// terminal as a program found it, which the signal handler in
// platform_linux_start.cpp must reach, and the steps of an output that
// platform_linux_output.cpp and platform_linux_replace.cpp both take.
#ifndef SWUG_PLATFORM_LINUX_H
#define SWUG_PLATFORM_LINUX_H

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include "output.h"

// The output being made. Every name is taken relative to the directory it
// is in, opened once: a directory moved meanwhile keeps its files together,
// and the temporary file's name never makes a path too long.
struct OutputFile {
    unsigned flags;           // write_file's
    int dir;                  // the directory the output is in
    char base[NAME_MAX + 1];  // the output's name in dir
    bool has_old;             // whether there is a file to replace,
    struct stat old;          // this one; what the name stands for, once looked
                              // up (st_mode 0: nothing)
    int old_fd;               // it, opened for its extended attributes,
    char old_path[32];        // or its /proc name when it cannot be read
    int named_fd;             // a descriptor the output name stands for, or -1
    const char *through;      // the name as given, where only the kernel can follow it
    int temp_fd;              // the temporary file while it is open
    bool unnamed;             // whether it has no name yet (O_TMPFILE)
    char temp_name[16];       // its name in dir
    volatile sig_atomic_t temp_live;  // whether it exists
};

// The output being made, whose temporary file the signal handler removes.
extern OutputFile being_made;
// The terminal as the key wait or a password prompt found it, and which
// one they changed (-1: none), which the signal handler gives back.
extern struct termios saved_terminal;
extern volatile sig_atomic_t terminal_changed;

// The signals that end the process, which wait while a temporary file is
// made or renamed.
void fatal_signal_set(sigset_t *set);

// Writes the content whole to fd; false with errno on failure.
bool put(int fd, const Content *c);
// Closes the old output, which was opened only to read its attributes.
void let_go_of_old(OutputFile *out);

#endif
