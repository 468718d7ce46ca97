// swugimg's commands and their options, their help, and the one pass that
// reads them; see options.h.
#include "options.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#define HELP_OPTION {"-h, --help", HELP, NULL, "show this help"}
#define END_OPTIONS {NULL, HELP, NULL, NULL}

// check and extract take the same options, but for extract's --unsigned.
#define JUDGING_OPTIONS                                                                                     \
    {"--json", JSON, NULL, "one JSON object a line, for scripts"},                                          \
    {"-p", KEY_FILE, "PUBKEY_FILE", "a release key file; as often as needed, up to 64 keys"},               \
    {"-P", KEY_TEXT, "PUBKEY", "a release key's base64 line, as minisign -P takes it"},                     \
    {"-x", SIG_FILE, "SIG_FILE", "the signature file of the one image given (default IMAGE.minisig)"},      \
    {"--sha256", DIGEST_PIN, "DIGEST", "refuse every image but the one of this SHA-256"},                    \
    {"--marker", MARKER, "N", "refuse an image whose marker is not N (0 to 255, or 0x00 to 0xFF)"},         \
    {"--min-version", MIN_VERSION, "VERSION", "refuse an image older than VERSION (sort -V order)"}

static const OPTION info_options[] = {
    HELP_OPTION,
    {"--json", JSON, NULL, "one JSON object, for scripts"},
    END_OPTIONS,
};

static const OPTION check_options[] = {HELP_OPTION, JUDGING_OPTIONS, END_OPTIONS};

static const OPTION extract_options[] = {
    HELP_OPTION,
    JUDGING_OPTIONS,
    END_OPTIONS,
};

static const OPTION create_options[] = {
    HELP_OPTION,
    {"-m", MARKER, "MARKER", "the marker, 0 to 255 or 0x00 to 0xFF (default 0)"},
    {"-v", VERSION, "VERSION", "the version text, at most 31 bytes (default empty)"},
    END_OPTIONS,
};

static const COMMAND commands[] = {
    {"info", info, "show an image's header, its digests and its verdict", "IMAGE", info_options,
     "swugimg info --json fw.img"},
    {"check", check, "judge images: a line each, OK or FAILED (why)", "IMAGE...", check_options,
     "swugimg check -p release.pub --min-version \"QUILMO SW 1.0.2\" fw.img"},
    {"extract", extract, "write the payload of an image that check passes", "IMAGE OUTPUT", extract_options,
     "swugimg extract -p release.pub fw.img payload.bin"},
    {"create", create, "build an image from a payload", "PAYLOAD IMAGE", create_options,
     "swugimg create -m 1 -v \"QUILMO SW 1.0.3\" payload.bin fw.img"},
};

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
    sayf(out, "%sswugimg %s [OPTIONS]%s%s\n", lead, c->name, c->operands[0] != '\0' ? " " : "", c->operands);
}

void program_help(RESULTS *out)
{
    static const char head[] = "usage: swugimg COMMAND [OPTIONS] [NAME]...\n\ncommands:\n";
    static const char rest[] = "\n'swugimg COMMAND --help' lists a command's options; swugimg(1) has them all.\n";

    say(out, head, sizeof head - 1);
    for (const COMMAND &c : commands)
        sayf(out, "  %-9s %s\n", c.name, c.summary);
    say(out, rest, sizeof rest - 1);
}

void command_help(RESULTS *out, const COMMAND *c)
{
    int width = 0;

    synopsis(out, c, "usage: ");
    sayf(out, "%c%s.\n\noptions:\n", c->summary[0] - 'a' + 'A', c->summary + 1);
    for (const OPTION *o = c->options; o->name != NULL; o++) {
        const int n = (int)(strlen(o->name) + (o->value != NULL ? 1 + strlen(o->value) : 0));
        width = n > width ? n : width;
    }
    for (const OPTION *o = c->options; o->name != NULL; o++) {
        const int n = (int)(strlen(o->name) + (o->value != NULL ? 1 + strlen(o->value) : 0));
        sayf(out, "  %s%s%s%*s  %s\n", o->name, o->value != NULL ? " " : "", o->value != NULL ? o->value : "",
             width - n, "", o->help);
    }
    sayf(out, "\nexample:\n  %s\n", c->example);
}

int usage(const COMMAND *c, const char *problem)
{
    static const char more[] = "'swugimg --help' lists the commands.\n";

    if (problem != NULL)
        complain(NULL, problem, NULL);
    if (c != NULL) {
        synopsis(NULL, c, "usage: ");
        sayf(NULL, "'swugimg %s --help' lists its options.\n", c->name);
        return 2;
    }
    for (const COMMAND &each : commands)
        synopsis(NULL, &each, &each == commands ? "usage: " : "       ");
    say(NULL, more, sizeof more - 1);
    return 2;
}

int usage_with(const COMMAND *c, const char *problem, const char *arg)
{
    complain_of(problem, arg);
    return usage(c, NULL);
}

static const OPTION *option_named(const COMMAND *c, const char *name)
{
    for (const OPTION *o = c->options; o->name != NULL; o++)
        if (o->id != HELP && strcmp(o->name, name) == 0)
            return o;
    return NULL;
}

// Where the option's value goes: a value that counts once, the last given.
static const char **single_value(OPTIONS *o, OptionId id)
{
    switch (id) {
    case SIG_FILE: return &o->sig_file;
    case MIN_VERSION: return &o->policy.min_version;
    case MARKER: return &o->marker;
    case DIGEST_PIN: return &o->policy.sha256;
    case VERSION: return &o->version;
    case THRESHOLD: return &o->threshold;
    case MIN_SECCNT: return &o->min_seccnt;
    case NOW: return &o->now;
    case SECRET: return &o->secret;
    case PUBLIC: return &o->public_;
    case PASSFILE: return &o->passfile;
    case COMMENT: return &o->comment;
    case TRUSTED: return &o->trusted;
    case SIGNER: return &o->signer;
    case SECCNT: return &o->seccnt;
    case EXPIRES: return &o->expires;
    default: return NULL;
    }
}

static bool *flag(OPTIONS *o, OptionId id)
{
    switch (id) {
    case JSON: return &o->json;
    case UNSIGNED: return &o->unsigned_;
    case NO_PASSWORD: return &o->no_password;
    case FORCE: return &o->force;
    case APPEND: return &o->append;
    default: return NULL;
    }
}

int read_options(const COMMAND *c, RESULTS *out, int argc, char **argv, OPTIONS *o, int *first)
{
    int i = 0;

    memset(o, 0, sizeof *o);
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
        const char *arg = argv[i++];
        if (strcmp(arg, "--") == 0)
            break;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            command_help(out, c);
            return -1;
        }
        const OPTION *opt = option_named(c, arg);
        if (opt == NULL)
            return usage_with(c, "unknown option", arg);
        if (opt->value != NULL && i == argc)
            return usage_with(c, "an option lacks its value", arg);
        const char *value = opt->value != NULL ? argv[i++] : NULL;
        if (opt->id == KEY_FILE || opt->id == KEY_TEXT) {
            if (o->keys == MAX_KEYS)
                return usage(c, "too many keys");
            o->bare[o->keys] = opt->id == KEY_TEXT;
            o->key[o->keys++] = value;
        } else if (opt->id == REVOKED) {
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
    return 0;
}

bool is_stdin(const char *name)
{
    return name != NULL && strcmp(name, "-") == 0;
}

int needs_libsodium(const char *what)
{
    char text[160];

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

    o->policy.threshold = 1;
    o->policy.now = (int64_t)time(NULL);
    if (o->marker != NULL && !parse_marker(o->marker, &o->policy.marker))
        return usage(c, "the marker is a number from 0 to 255, or 0x00 to 0xFF");
    o->policy.has_marker = o->marker != NULL;
    if (o->policy.sha256 != NULL && !crypto_ready())
        return needs_libsodium("--sha256 needs");
    if (o->policy.sha256 != NULL && !is_digest(o->policy.sha256))
        return usage(c, "the digest is 64 hex digits");
    if (v != NULL && v[strcspn(v, "0123456789")] == '\0')
        return usage(c, "the version to compare with needs a digit");
    if (o->version != NULL && strlen(o->version) > sizeof(SWUG_STRUCT::version))
        return usage(c, "the version text is at most 31 bytes");
    if (o->keys > 0 && !crypto_ready())
        return needs_libsodium("-p and -P need");
    return 0;
}
