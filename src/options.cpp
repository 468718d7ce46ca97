// swugimg's commands and their options, their help, and the one pass that
// reads them; see options.h.
#include "options.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

// The help entry is listed by command_help, but option_named skips OPT_HELP, so -h and --help are
// caught by their literal text in read_options before any table lookup.
#define HELP_OPTION {"-h, --help", OPT_HELP, NULL, "show this help"}
// The NULL name is what ends every walk over an options table in command_help and option_named;
// the id it carries is never read.
#define END_OPTIONS {NULL, OPT_HELP, NULL, NULL}

// check and extract take the same options, and extract --unsigned.
#define JUDGING_OPTIONS                                                                                     \
    {"--json", OPT_JSON, NULL, "one JSON object a line, for scripts"},                                          \
    {"-p", OPT_KEY_FILE, "PUBKEY_FILE", "a release key file; as often as needed, up to 64 keys"},               \
    {"-P", OPT_KEY_TEXT, "PUBKEY", "a release key's base64 line, as minisign -P takes it"},                     \
    {"-x", OPT_SIG_FILE, "SIG_FILE", "the signature file of the one image given (default IMAGE.minisig)"},      \
    {"--revoked", OPT_REVOKED, "PATH", "a revocation statement, or a folder of them; as often as needed"},      \
    {"--threshold", OPT_THRESHOLD, "K", "require signatures by K different keys given (default 1)"},            \
    {"--sha256", OPT_DIGEST_PIN, "DIGEST", "refuse every image but the one of this SHA-256"},                    \
    {"--marker", OPT_MARKER, "N", "refuse an image whose marker is not N (0 to 255, or 0x00 to 0xFF)"},         \
    {"--min-version", OPT_MIN_VERSION, "VERSION", "refuse an image older than VERSION (sort -V order)"},        \
    {"--min-seccnt", OPT_MIN_SECCNT, "N", "refuse an image whose signed security counter is below N"},          \
    {"--now", OPT_NOW, "TIME", "judge expiry at TIME: Unix time, or YYYY-MM-DDTHH:MM:SSZ (default: now)"}

// info judges nothing, so it takes --json alone, with help worded for its one object.
static const OPTION info_options[] = {
    HELP_OPTION,
    {"--json", OPT_JSON, NULL, "one JSON object, for scripts"},
    END_OPTIONS,
};

// check and extract share JUDGING_OPTIONS; extract adds only --unsigned.
static const OPTION check_options[] = {HELP_OPTION, JUDGING_OPTIONS, END_OPTIONS};

static const OPTION extract_options[] = {
    HELP_OPTION,
    JUDGING_OPTIONS,
    {"--unsigned", OPT_UNSIGNED, NULL, "extract without a key, verifying no signature"},
    END_OPTIONS,
};

// create's -m shares OPT_MARKER with the judging --marker, so check_values parses it with
// parse_marker in both; -v is held to the size of the header's version field.
static const OPTION create_options[] = {
    HELP_OPTION,
    {"-m", OPT_MARKER, "MARKER", "the marker, 0 to 255 or 0x00 to 0xFF (default 0)"},
    {"-v", OPT_VERSION, "VERSION", "the version text, at most 31 bytes (default empty)"},
    END_OPTIONS,
};

// The secret key and its password file are shared by sign, pubkey and revoke.
#define SECRET_OPTIONS                                                                                   \
    {"-s", OPT_SECRET, "SECKEY", "the secret key file, or a pkcs11: URI of a key in a token"},           \
    {"--passfile", OPT_PASSFILE, "FILE", "the password or PIN: the first line of FILE (- for standard input)"}

// Here -p is OPT_PUBLIC, a file to write, while in check and extract it is OPT_KEY_FILE;
// read_options goes by the id of the entry in the running command's table, not by the name.
static const OPTION keygen_options[] = {
    HELP_OPTION,
    {"-p", OPT_PUBLIC, "PUBKEY", "the public key file to write"},
    {"-s", OPT_SECRET, "SECKEY", "the secret key file to write, readable by its owner alone"},
    {"-W", OPT_NO_PASSWORD, NULL, "leave the secret key unencrypted, with no password"},
    {"-f", OPT_FORCE, NULL, "replace key files that exist"},
    {"--passfile", OPT_PASSFILE, "FILE", "the password: the first line of FILE (- for standard input)"},
    {"-c", OPT_COMMENT, "COMMENT", "the untrusted comment of both key files"},
    END_OPTIONS,
};

static const OPTION sign_options[] = {
    HELP_OPTION,
    SECRET_OPTIONS,
    {"--signer", OPT_SIGNER, "PROGRAM", "sign through PROGRAM instead of a key; needs -p"},
    {"-p", OPT_PUBLIC, "PUBKEY", "the public key the signatures must verify with, and whose key id they carry"},
    {"-x", OPT_SIG_FILE, "SIG_FILE", "the signature file of the one image given (default IMAGE.minisig)"},
    {"--append", OPT_APPEND, NULL, "add the signature to those in the signature file"},
    {"-t", OPT_TRUSTED, "COMMENT", "the whole trusted comment (default: time, file name, the fields below)"},
    {"--seccnt", OPT_SECCNT, "N", "put the security counter N (0 to 4294967295) into the trusted comment"},
    {"--expires", OPT_EXPIRES, "TIME", "put an expiry into it: Unix time, or YYYY-MM-DDTHH:MM:SSZ"},
    {"-c", OPT_COMMENT, "COMMENT", "the untrusted comment"},
    END_OPTIONS,
};

// pubkey and revoke take the same options, the secret key and how to unlock it.
static const OPTION pubkey_options[] = {HELP_OPTION, SECRET_OPTIONS, END_OPTIONS};

static const OPTION revoke_options[] = {HELP_OPTION, SECRET_OPTIONS, END_OPTIONS};

// The order here is the order in program_help and in the full usage listing, where the first entry
// alone gets the "usage: " lead.
static const COMMAND commands[] = {
    {"info", info, "show an image's header, its digests and its verdict", "IMAGE", info_options,
     "swugimg info --json fw.img"},
    {"check", check, "judge images: a line each, OK or FAILED (why)", "IMAGE...", check_options,
     "swugimg check -p release.pub --min-version \"QUILMO SW 1.0.2\" fw.img"},
    {"extract", extract, "write the payload of an image that check passes", "IMAGE OUTPUT", extract_options,
     "swugimg extract -p release.pub fw.img payload.bin"},
    {"create", create, "build an image from a payload", "PAYLOAD IMAGE", create_options,
     "swugimg create -m 1 -v \"QUILMO SW 1.0.3\" payload.bin fw.img"},
    {"keygen", keygen, "make a release key pair", "", keygen_options, "swugimg keygen -p release.pub -s release.key"},
    {"sign", sign, "sign images that check passes, into IMAGE.minisig", "IMAGE...", sign_options,
     "swugimg sign -s release.key fw.img"},
    {"pubkey", pubkey, "write the public key file of a secret key", "PUBKEY", pubkey_options,
     "swugimg pubkey -s release.key release.pub"},
    {"revoke", revoke, "write a key's revocation statement", "STATEMENT", revoke_options,
     "swugimg revoke -s release.key release.revoked"},
};

// An exact, case-sensitive match against the names in commands; the first one that matches is
// returned.
const COMMAND *command_named(const char *name)
{
    for (const COMMAND &c : commands)
        if (strcmp(name, c.name) == 0)
            return &c;
    return NULL;
}

// "usage: swugimg NAME [OPTIONS] OPERANDS", or with `lead` in front
// instead of "usage: ".
static void synopsis(RESULTS *out, const COMMAND *c, const char *lead)
{
    // The space before the operands is written only when there are some, so keygen, with "", ends
    // at "[OPTIONS]" with no trailing blank.
    sayf(out, "%sswugimg %s [OPTIONS]%s%s\n", lead, c->name, c->operands[0] != '\0' ? " " : "", c->operands);
}

void program_help(RESULTS *out)
{
    // Both texts are written with their lengths less the terminator, so the NUL is never sent.
    static const char head[] = "usage: swugimg COMMAND [OPTIONS] [NAME]...\n\ncommands:\n";
    static const char rest[] = "\n'swugimg COMMAND --help' lists a command's options; swugimg(1) has them all.\n";

    say(out, head, sizeof head - 1);
    // Names are padded to nine columns so every summary starts in the same column.
    for (const COMMAND &c : commands)
        sayf(out, "  %-9s %s\n", c.name, c.summary);
    say(out, rest, sizeof rest - 1);
}

void command_help(RESULTS *out, const COMMAND *c)
{
    int width = 0;

    synopsis(out, c, "usage: ");
    // The first letter of the summary is raised by shifting it from 'a' to 'A', which holds for
    // every summary in commands, each beginning with a lowercase letter: "show ..." becomes "Show
    // ...".
    sayf(out, "%c%s.\n\noptions:\n", c->summary[0] - 'a' + 'A', c->summary + 1);
    // The first pass measures each "name value" column to find the widest; "--passfile FILE" is 10
    // + 1 + 4 = 15.
    for (const OPTION *o = c->options; o->name != NULL; o++) {
        const int n = (int)(strlen(o->name) + (o->value != NULL ? 1 + strlen(o->value) : 0));
        width = n > width ? n : width;
    }
    // The second pass pads each column to that width with %*s, so with width 15 "-W" gets 13
    // blanks before its help.
    for (const OPTION *o = c->options; o->name != NULL; o++) {
        const int n = (int)(strlen(o->name) + (o->value != NULL ? 1 + strlen(o->value) : 0));
        sayf(out, "  %s%s%s%*s  %s\n", o->name, o->value != NULL ? " " : "", o->value != NULL ? o->value : "",
             width - n, "", o->help);
    }
    sayf(out, "\nexample:\n  %s\n", c->example);
}

int usage(const COMMAND *c, const char *problem)
{
    // With no command, the full listing ends with this hint instead of a per-command one.
    static const char more[] = "'swugimg --help' lists the commands.\n";

    if (problem != NULL)
        complain(NULL, problem, NULL);
    // With a command, only its synopsis and a pointer to its own help are shown.
    if (c != NULL) {
        synopsis(NULL, c, "usage: ");
        sayf(NULL, "'swugimg %s --help' lists its options.\n", c->name);
        return 2;
    }
    // Later synopses get seven blanks, the width of "usage: ", so all of them line up under the
    // first.
    for (const COMMAND &each : commands)
        synopsis(NULL, &each, &each == commands ? "usage: " : "       ");
    say(NULL, more, sizeof more - 1);
    return 2;
}

int usage_with(const COMMAND *c, const char *problem, const char *arg)
{
    // The problem and its argument are said here, so usage gets NULL and does not say it again.
    complain_of(problem, arg);
    return usage(c, NULL);
}

static const OPTION *option_named(const COMMAND *c, const char *name)
{
    // Only the running command's table is searched, so an option another command takes is still
    // unknown here.
    for (const OPTION *o = c->options; o->name != NULL; o++)
        if (o->id != OPT_HELP && strcmp(o->name, name) == 0)
            return o;
    return NULL;
}

// Where the option's value goes: a value that counts once, the last given.
static const char **single_value(OPTIONS *o, OptionId id)
{
    // Every option with a value maps here except -p, -P and --revoked, which read_options gathers
    // into lists before this is reached.
    switch (id) {
    case OPT_SIG_FILE: return &o->sig_file;
    case OPT_MIN_VERSION: return &o->policy.min_version;
    case OPT_MARKER: return &o->marker;
    case OPT_DIGEST_PIN: return &o->policy.sha256;
    case OPT_VERSION: return &o->version;
    case OPT_THRESHOLD: return &o->threshold;
    case OPT_MIN_SECCNT: return &o->min_seccnt;
    case OPT_NOW: return &o->now;
    case OPT_SECRET: return &o->secret;
    case OPT_PUBLIC: return &o->public_;
    case OPT_PASSFILE: return &o->passfile;
    case OPT_COMMENT: return &o->comment;
    case OPT_TRUSTED: return &o->trusted;
    case OPT_SIGNER: return &o->signer;
    case OPT_SECCNT: return &o->seccnt;
    case OPT_EXPIRES: return &o->expires;
    default: return NULL;
    }
}

static bool *flag(OPTIONS *o, OptionId id)
{
    // The options without a value; OPT_HELP never arrives, being filtered out before the lookup.
    switch (id) {
    case OPT_JSON: return &o->json;
    case OPT_UNSIGNED: return &o->unsigned_;
    case OPT_NO_PASSWORD: return &o->no_password;
    case OPT_FORCE: return &o->force;
    case OPT_APPEND: return &o->append;
    default: return NULL;
    }
}

int read_options(const COMMAND *c, RESULTS *out, int argc, char **argv, OPTIONS *o, int *first)
{
    int i = 0;

    // Zeroing first leaves every absent option NULL, false or 0, and the policy blank for
    // check_values to fill.
    memset(o, 0, sizeof *o);
    // A lone "-" stops the loop, since it names standard input; so does the first argument not
    // starting with '-'.
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
        const char *arg = argv[i++];
        // "--" is consumed, so *first points past it and a name after it may start with '-'.
        if (strcmp(arg, "--") == 0)
            break;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            command_help(out, c);
            return -1;
        }
        const OPTION *opt = option_named(c, arg);
        if (opt == NULL)
            return usage_with(c, "unknown option", arg);
        // An option that needs a value cannot be the last argument.
        if (opt->value != NULL && i == argc)
            return usage_with(c, "an option lacks its value", arg);
        // The value is taken as it stands even when it starts with '-': "-c -x" sets the comment
        // to "-x".
        const char *value = opt->value != NULL ? argv[i++] : NULL;
        if (opt->id == OPT_KEY_FILE || opt->id == OPT_KEY_TEXT) {
            // Past MAX_KEYS keys the run is refused; bare[] is kept in step with key[] so each
            // key's kind stays with it.
            if (o->keys == MAX_KEYS)
                return usage(c, "too many keys");
            o->bare[o->keys] = opt->id == OPT_KEY_TEXT;
            o->key[o->keys++] = value;
        } else if (opt->id == OPT_REVOKED) {
            if (o->revoked_count == MAX_REVOKED)
                return usage(c, "too many --revoked");
            o->revoked[o->revoked_count++] = value;
        } else if (value != NULL) {
            *single_value(o, opt->id) = value;
        } else {
            *flag(o, opt->id) = true;
        }
    }
    *first = i;
    // *first may equal argc when no names follow; the command decides whether that is an error.
    return 0;
}

bool is_stdin(const char *name)
{
    // NULL is never standard input; only the exact text "-" is.
    return name != NULL && strcmp(name, "-") == 0;
}

int needs_libsodium(const char *what)
{
    char text[160];

    // The message tells apart a build without libsodium from one whose start failed; snprintf cuts
    // either to the 160 bytes of text.
    if (crypto_built())
        (void)snprintf(text, sizeof text, "%s libsodium, which failed to start", what);
    else
        (void)snprintf(text, sizeof text, "%s libsodium, which this swugimg was built without "
                                          "(Debian: apt-get install libsodium-dev, then build again)", what);
    complain(NULL, text, NULL);
    return 2;
}

int check_values(const COMMAND *c, OPTIONS *o)
{
    const char *v = o->policy.min_version;

    // The clock is read first so that --now, parsed below, overrides it; without --now expiry is
    // judged at the current time.
    o->policy.now = (int64_t)time(NULL);
    if (o->marker != NULL && !parse_marker(o->marker, &o->policy.marker))
        return usage(c, "the marker is a number from 0 to 255, or 0x00 to 0xFF");
    // has_marker is set only after a successful parse, so a refused marker never counts.
    o->policy.has_marker = o->marker != NULL;
    // A missing libsodium is reported before the digest's form is checked.
    if (o->policy.sha256 != NULL && !crypto_ready())
        return needs_libsodium("--sha256 needs");
    if (o->policy.sha256 != NULL && !is_digest(o->policy.sha256))
        return usage(c, "the digest is 64 hex digits");
    // strcspn stops at the first digit or at the terminator, so "beta" is refused while "QUILMO SW
    // 1.0.2" is taken.
    if (v != NULL && v[strcspn(v, "0123456789")] == '\0')
        return usage(c, "the version to compare with needs a digit");
    if (o->version != NULL && strlen(o->version) > sizeof(SWUG_STRUCT::version))
        return usage(c, "the version text is at most 31 bytes");
    uint64_t n = 0;
    // The threshold runs from 1 to MAX_KEYS: "0" is refused here, and "65" by the maximum given to
    // whole_number.
    if (o->threshold != NULL && (!whole_number(o->threshold, o->threshold + strlen(o->threshold), MAX_KEYS, &n) || n == 0))
        return usage(c, "the threshold is a number from 1 to 64");
    // With no --threshold, one signature by a key given is enough.
    o->policy.threshold = o->threshold != NULL ? (size_t)n : 1;
    if (o->min_seccnt != NULL && !whole_number(o->min_seccnt, o->min_seccnt + strlen(o->min_seccnt), UINT32_MAX, &n))
        return usage(c, "the security counter is a number from 0 to 4294967295");
    o->policy.has_min_seccnt = o->min_seccnt != NULL;
    // n is the counter only when --min-seccnt was given; otherwise it may still hold the
    // threshold, and has_min_seccnt is false.
    o->policy.min_seccnt = (uint32_t)n;
    if (o->now != NULL && !parse_time(o->now, &o->policy.now))
        return usage(c, "a time is a Unix time, or YYYY-MM-DDTHH:MM:SSZ");
    // What judges signatures is nothing without a key.
    const char *needs_key = o->threshold != NULL     ? "--threshold"
                            : o->revoked_count > 0   ? "--revoked"
                            : o->min_seccnt != NULL ? "--min-seccnt"
                            : o->now != NULL         ? "--now"
                                                     : NULL;
    // Only the first of these options found is named: --revoked without -p or -P ends with ":
    // --revoked".
    if (needs_key != NULL && o->keys == 0)
        return usage_with(c, "judges signatures, and needs a key given with -p or -P", needs_key);
    // The keys' need of libsodium is checked last, once every value has been parsed.
    if (o->keys > 0 && !crypto_ready())
        return needs_libsodium("-p and -P need");
    return 0;
}
