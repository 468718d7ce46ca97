// swugimg's command line: every command with the options it takes, each
// option with a line of help, read by one rule for all; see swugimg(1).
#ifndef SWUG_OPTIONS_H
#define SWUG_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "image.h"
#include "report.h"

enum OptionId {
    OPT_HELP,         // read before any other; in the tables to be listed
    OPT_JSON,
    OPT_KEY_FILE,     // check, extract: a release key file, as often as needed
    OPT_KEY_TEXT,     // check, extract: a release key's base64 line
    OPT_SIG_FILE,     // the signature file read (check, extract) or written (sign)
    OPT_MIN_VERSION,
    OPT_MARKER,
    OPT_DIGEST_PIN,
    OPT_VERSION,      // create's version text
    OPT_UNSIGNED,     // extract without verifying
    OPT_REVOKED,      // a revocation statement or a folder of them, as often as needed
    OPT_THRESHOLD,
    OPT_MIN_SECCNT,
    OPT_NOW,
    OPT_SECRET,       // the key that signs: a secret key file or a pkcs11: URI
    OPT_PUBLIC,       // one public key file: written (keygen) or signed for (sign)
    OPT_PASSFILE,
    OPT_NO_PASSWORD,  // keygen -W
    OPT_FORCE,        // keygen -f
    OPT_COMMENT,      // an untrusted comment
    OPT_TRUSTED,      // sign's trusted comment
    OPT_SIGNER,       // a signer program
    OPT_APPEND,
    OPT_SECCNT,
    OPT_EXPIRES,
};

// An option as a command takes it: its name, what it sets, the name of its
// value (NULL: it takes none) and a line of help.
typedef struct {
    const char *name;
    OptionId id;
    const char *value;
    const char *help;
} OPTION;

// What the options of a command said. A -p and -P key, and a --revoked
// path, are taken each time they are given; of any other option the last
// one given counts.
#define MAX_REVOKED 64
typedef struct {
    bool json, unsigned_, no_password, force, append;
    const char *key[MAX_KEYS];  // -p files and -P texts, in the order given
    bool bare[MAX_KEYS];        // which of them are -P texts
    size_t keys;
    const char *revoked[MAX_REVOKED];
    size_t revoked_count;
    const char *sig_file, *marker, *version, *threshold, *min_seccnt, *now;
    const char *secret, *public_, *passfile, *comment, *trusted, *signer, *seccnt, *expires;
    POLICY policy;
} OPTIONS;

typedef struct COMMAND COMMAND;
typedef int (*Run)(const COMMAND *c, RESULTS *out, int argc, char **argv);

// The commands: argv holds what follows the command's name. Each returns
// the exit status. The ones that judge and make images are in swugimg.cpp,
// the ones that sign in signing_commands.cpp.
int info(const COMMAND *c, RESULTS *out, int argc, char **argv);
int check(const COMMAND *c, RESULTS *out, int argc, char **argv);
int extract(const COMMAND *c, RESULTS *out, int argc, char **argv);
int create(const COMMAND *c, RESULTS *out, int argc, char **argv);
int keygen(const COMMAND *c, RESULTS *out, int argc, char **argv);
int sign(const COMMAND *c, RESULTS *out, int argc, char **argv);
int pubkey(const COMMAND *c, RESULTS *out, int argc, char **argv);
int revoke(const COMMAND *c, RESULTS *out, int argc, char **argv);

// A command: its name, a line on what it does, the names it takes after its
// options, the options, and an example.
struct COMMAND {
    const char *name;
    Run run;
    const char *summary;
    const char *operands;
    const OPTION *options;  // ending in one without a name
    const char *example;
};

// The command of that name, or NULL.
const COMMAND *command_named(const char *name);

// swugimg --help, and a command's --help.
void program_help(RESULTS *out);
void command_help(RESULTS *out, const COMMAND *c);

// A usage error: the problem on standard error (NULL: none), then the
// synopsis of the command (NULL: of every command). Returns 2.
int usage(const COMMAND *c, const char *problem);
// The same, the problem followed by ": " and the argument, escaped.
int usage_with(const COMMAND *c, const char *problem, const char *arg);

// Reads the options of command c in front of its names, each once and in
// order, up to the first name or "--"; "-" is a name. Sets *first to the
// first name. Returns 0; -1 after --help was shown; or 2 after saying what
// is wrong.
int read_options(const COMMAND *c, RESULTS *out, int argc, char **argv, OPTIONS *o, int *first);

// The values that count, checked once the options are read: 0, or 2 after
// saying what is wrong.
int check_values(const COMMAND *c, OPTIONS *o);
// Says that what needs libsodium cannot have it, and returns 2.
int needs_libsodium(const char *what);

// Whether a name stands for standard input.
bool is_stdin(const char *name);

#endif
