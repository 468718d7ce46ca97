// The system underneath swug and swugimg: files, the console and the current
// directory. Each system has files of its own behind this header, one for
// each concern, platform_linux_*.cpp or platform_win32_*.cpp; nothing else
// tests _WIN32.
#ifndef SWUG_PLATFORM_H
#define SWUG_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define PRINTF_LIKE(f, a)
#endif

// Call first thing in main. A write to a closed pipe, or past a file size
// limit, then fails like any other write instead of ending the process, and
// an interrupt while an output is being made removes its temporary file
// before the process ends the way the signal says. On Linux, a standard
// descriptor closed at start is held on /dev/null in a way that still fails
// every read and write, so that no file opened later takes its number.
void platform_start(void);

// Whether every argument is exactly the text the user gave. Windows hands an
// 8-bit program a lookalike for a character its code page lacks (a full-width
// 'a' becomes 'a'); such a name must not be used. Always true elsewhere.
bool args_are_exact(void);

// The current directory into buf, as _getcwd does; NULL when it cannot be
// had exactly.
char *current_dir(char *buf, int size);

// Whether a backslash separates folders, so that it is never part of a name
// (Windows).
bool backslash_is_separator(void);

// Whether c starts a double-byte character in the active code page, so that
// the byte after it is never a separator. Always false outside Windows.
bool is_lead_byte(unsigned char c);

// The size of an open file, or -1 when it cannot be told.
int64_t file_size(FILE *f);

// Makes the whole pages inside p..p+n, which the caller is about to overwrite
// with a read, fresh ones, all present at once. Writing a page of the program
// file's own data (the pre-filled image record) otherwise first copies it in,
// a fault a page; the bytes they held are lost. Does nothing where the system
// cannot do it.
void fresh_pages(void *p, size_t n);

// Which file an open stream reads, so that an output can be told apart from
// it. `known` is false when the system would not say.
typedef struct {
    uint64_t volume, index;
    bool known;
} FileId;

void file_id(FILE *f, FileId *id);

// The file an output is made from, which writing the output must never harm.
// Some file systems give one file several identities (sshfs, FUSE FAT and
// exFAT, some network shares), so its content as read counts as well.
typedef struct {
    FileId id;
    const uint8_t *bytes;  // the whole file, as read
    size_t size;
} Input;

// What `name` stands for, a link followed: NO_FILE, A_FOLDER or A_FILE (any
// other file), or -1 when that cannot be told, errno saying why.
enum { NO_FILE, A_FOLDER, A_FILE };
int file_kind(const char *name);
// The names in the folder `dir`, each joined to it, in byte order, in an
// array that ends in NULL; free_names frees it. NULL when the folder cannot
// be read, errno saying why.
char **folder_names(const char *dir);
void free_names(char **names);

// The memory this machine has, in bytes; UINT64_MAX where it will not say.
uint64_t physical_memory(void);

// Keeps what the process holds out of core dumps and crash reports, and
// from other processes of the user that would read its memory.
void protect_secrets(void);

// Reads a line from the terminal (Windows: the console), prompting with
// `prompt`, without echo, into buf (room bytes, the line end left out,
// ended by a zero byte), byte by byte so that nothing but buf holds it.
// Returns its length; -1 with errno where there is no terminal (ENXIO), or
// the line does not fit (EMSGSIZE), or it cannot be read.
long read_hidden_line(const char *prompt, char *buf, size_t room);
// The same from the file `name` ("-": standard input): its first line,
// read byte by byte and never past its end; or, where not `line`, the
// whole file, which must fit (EMSGSIZE).
long read_secret_file(const char *name, char *buf, size_t room, bool line);

// A program started with pipes to its standard input and output; its
// standard error is the caller's. The fields are the system's: a process
// id and descriptors, or handles.
typedef struct {
    intptr_t process, to, from;
} CHILD;

// How a program ended.
typedef struct {
    bool signaled;  // ended by a signal (POSIX), whose number code is
    int code;       // else its exit status
} CHILD_END;

// Starts argv[0] (searched for on PATH where it names no folder) with the
// arguments after it, without a shell. False, errno saying why, when it
// cannot be started.
bool start_program(const char *const *argv, CHILD *c);
// Writes n bytes to its standard input; false when it is not read.
bool write_to(CHILD *c, const uint8_t *p, size_t n);
// Ends its standard input.
void close_to(CHILD *c);
// Reads what it writes, up to n bytes: the count, 0 at the end, -1 on an
// error.
long read_from(CHILD *c, uint8_t *p, size_t n);
// Closes what is still open to it and waits for it to end.
void end_program(CHILD *c, CHILD_END *end);

// The path of a program installed with this one: beside it, or in
// ../libexec/swug/ from it, as the packages lay them out. False where
// neither is there.
bool program_beside(const char *name, char *path, size_t room);

// For swugimg-pkcs11: a PKCS#11 module loaded, a symbol of it, and the
// module to load where none is named (p11-kit's proxy), or NULL where it is
// not installed. load_module says why it failed in why.
void *load_module(const char *path, char *why, size_t room);
void *module_symbol(void *module, const char *name);
void unload_module(void *module);
const char *proxy_module(void);
// Standard input and output as bytes, read and written unbuffered.
void binary_stdio(void);
// Zeros n bytes, however the compiler sees them used afterwards.
void wipe(void *p, size_t n);

// Waits for one key press, without echo or Enter, when standard input is a
// console or terminal; returns at once otherwise, so a script never hangs.
void wait_key(void);

// Writes n bytes of the program's 8-bit text to f; false on failure. On a
// Windows console the text goes out as UTF-16 (WriteConsoleW), so that a
// name shows as typed whatever the console's code page, which is left as it
// is; anywhere else the bytes go out unchanged.
bool put_text(FILE *f, const char *s, size_t n);

// Standard input, switched to binary on Windows, where it would otherwise
// turn CR LF into LF and stop at Ctrl-Z.
FILE *binary_stdin(void);

// How write_file may write: WRITE_SECRET makes a file its owner alone may
// read, carries nothing over from a file it replaces, never writes in
// place, and flushes it to the disk; WRITE_NEW never replaces a file
// (EEXIST); WRITE_NOT_INPUT never replaces the input either (EEXIST).
enum { WRITE_SECRET = 1, WRITE_NEW = 2, WRITE_NOT_INPUT = 4 };

// Writes head (head_len bytes) and then body (body_len bytes) as the whole
// content of the file `name`, as `flags` allow (0: any way the rule does);
// `input` is the file it was made from, which a failure must never harm
// (NULL: none). Returns 1 on success, 0 on failure with the reason in
// errno. output.cpp holds the rule it follows.
int write_file(const char *name, const uint8_t *head, size_t head_len, const uint8_t *body, size_t body_len,
               const Input *input, unsigned flags);

#endif
