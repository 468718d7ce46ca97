// swugimg's output; see report.h.
#include "report.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

// Standard output for `out`, or standard error where it is NULL.
void say(RESULTS *out, const char *s, size_t n)
{
    if (out == NULL) {
        (void)put_text(stderr, s, n);
        return;
    }
    out->printed = true;
    if (!put_text(stdout, s, n) && out->error == 0)
        out->error = errno != 0 ? errno : EIO;
}

void sayf(RESULTS *out, const char *fmt, ...)
{
    char buf[256];  // numbers and fixed texts; names go through emit_name
    va_list ap;
    int n;

    va_start(ap, fmt);
    n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    say(out, buf, n < 0 ? 0 : std::min((size_t)n, sizeof buf - 1));
}

static bool must_escape(unsigned char c)
{
    return c == '\\' || c < 0x20 || c == 0x7F;
}

// Whether c makes a name print escaped. Where a backslash separates folders
// (Windows) it is never part of a name, and alone changes nothing.
static bool calls_for_escape(unsigned char c)
{
    return c == '\\' ? !backslash_is_separator() : must_escape(c);
}

// Text on its way to standard output or error (RESULTS as say() takes it),
// or to the end of buf, which has room for it.
typedef struct {
    RESULTS *out;
    char *buf;
    size_t len;
} TEXT;

static void put(TEXT *t, const char *s, size_t n)
{
    if (t->buf == NULL) {
        say(t->out, s, n);
        return;
    }
    memcpy(t->buf + t->len, s, n);
    t->len += n;
}

// A file name as sha256sum prints it, so that no name can forge a line of
// its own: one holding a backslash or a control byte gets a leading
// backslash, and in it \\, \n, \r and, for the other control bytes, \xHH.
// Any other name is put exactly as given. At most 4 bytes a byte, and 1.
static void put_name(TEXT *t, const char *name)
{
    const char *run = name, *p = name;
    char e[5];

    while (*p != '\0' && !calls_for_escape((unsigned char)*p))
        p++;
    if (*p == '\0') {
        put(t, name, (size_t)(p - name));
        return;
    }
    put(t, "\\", 1);
    for (p = name; *p != '\0'; p++) {
        const unsigned char c = (unsigned char)*p;
        if (!must_escape(c))
            continue;
        put(t, run, (size_t)(p - run));
        if (c == '\\' || c == '\n' || c == '\r')
            (void)snprintf(e, sizeof e, "\\%c", c == '\\' ? '\\' : c == '\n' ? 'n' : 'r');
        else
            (void)snprintf(e, sizeof e, "\\x%02X", c);
        put(t, e, strlen(e));
        run = p + 1;
    }
    put(t, run, (size_t)(p - run));
}

static void emit_name(RESULTS *out, const char *name)
{
    TEXT t = {out, NULL, 0};

    put_name(&t, name);
}

void complain(const char *name, const char *what, const char *reason)
{
    say(NULL, "swugimg: ", 9);
    if (name != NULL) {
        emit_name(NULL, name);
        say(NULL, ": ", 2);
    }
    say(NULL, what, strlen(what));
    if (reason != NULL)
        sayf(NULL, ": %s", reason);
    say(NULL, "\n", 1);
}

void complain_of(const char *what, const char *name)
{
    say(NULL, "swugimg: ", 9);
    say(NULL, what, strlen(what));
    say(NULL, ": ", 2);
    emit_name(NULL, name);
    say(NULL, "\n", 1);
}

int close_stdout(const RESULTS *out)
{
    const bool failed = out->error != 0 || ferror(stdout) != 0;

    if (fclose(stdout) != 0 && out->printed)
        return errno;
    return failed ? (out->error != 0 ? out->error : EIO) : 0;
}

// A version text as info shows it: up to its first zero byte and at most n
// bytes, printable ASCII as it is, a backslash as \\\\ and any other byte as
// \\xHH. At most 4 bytes a byte.
static void put_version(TEXT *t, const char *v, size_t n)
{
    char e[5];

    for (size_t i = 0; i < n && v[i] != '\0'; i++) {
        const unsigned char c = (unsigned char)v[i];
        if (c == '\\')
            put(t, "\\\\", 2);
        else if (c >= 0x20 && c < 0x7F)
            put(t, v + i, 1);
        else {
            (void)snprintf(e, sizeof e, "\\x%02X", c);
            put(t, e, 4);
        }
    }
}

void version_text(const char *v, char *out)
{
    TEXT t = {NULL, out, 0};

    put_version(&t, v, sizeof(SWUG_STRUCT::version));
    out[t.len] = '\0';
}

// ---- Reasons ---------------------------------------------------------------

// Each reason's code for scripts and its words, in the order of Reason.
static const struct {
    const char *code, *words;
} reasons[] = {
    {NULL, NULL},
    {"cannot-open", "cannot open"},
    {"cannot-read", "cannot read"},
    {"cannot-read-signature", "cannot read signature"},
    {"no-signature", "no signature"},
    {"malformed-signature", "malformed signature"},
    {"unknown-key", "unknown key"},
    {"signature-mismatch", "signature mismatch"},
    {"trusted-comment-mismatch", "trusted comment mismatch"},
    {"revoked-key", "revoked key"},
    {"too-few-signatures", "too few signatures"},
    {"too-short", "shorter than the 40-byte header"},
    {"too-large", "larger than 1048576 bytes"},
    {"length-too-large", "payload length"},
    {"payload-short", "payload short by"},
    {"checksum-mismatch", "checksum mismatch"},
    {"sha256-mismatch", "sha256 mismatch"},
    {"marker-mismatch", "marker mismatch"},
    {"version-too-old", "version too old"},
    {"version-not-comparable", "version not comparable"},
    {"signature-expired", "signature expired"},
    {"malformed-expiry", "malformed expiry"},
    {"no-security-counter", "no security counter"},
    {"malformed-security-counter", "malformed security counter"},
    {"security-counter-too-low", "security counter too low"},
};
static_assert(sizeof reasons / sizeof reasons[0] == SECCNT_TOO_LOW + 1, "a code and words for every reason");

static size_t first_digit(const char *s, size_t n)
{
    size_t i = 0;

    while (i < n && s[i] != '\0' && (s[i] < '0' || s[i] > '9'))
        i++;
    return i;
}

// Why the image is not sound, in words, with what they are about: the
// system's reason, the file, the key, the counts, the versions.
static void put_fault(TEXT *t, const IMAGE_REPORT *r)
{
    const char *words = reasons[r->reason].words, *min = r->min_version;
    const size_t vn = strnlen(r->head.version, sizeof r->head.version);
    char n[64] = "";

    put(t, words, strlen(words));
    switch (r->reason) {
    case CANNOT_OPEN:
    case CANNOT_READ:
    case CANNOT_READ_SIGNATURE:
        put(t, ": ", 2);
        put(t, strerror(r->error), strlen(strerror(r->error)));
        break;
    case NO_SIGNATURE:
        put(t, " (", 2);
        put_name(t, r->sig_name);
        put(t, ")", 1);
        break;
    case UNKNOWN_KEY:
    case REVOKED_KEY:
        (void)snprintf(n, sizeof n, " %s", r->key_id);
        break;
    case TOO_FEW_SIGNATURES:
        (void)snprintf(n, sizeof n, " (%llu of %llu)", (unsigned long long)r->good, (unsigned long long)r->threshold);
        break;
    case LENGTH_TOO_LARGE:
        (void)snprintf(n, sizeof n, " %u exceeds %u", r->head.length, PAYLOAD_CAPACITY);
        break;
    case PAYLOAD_SHORT:
        (void)snprintf(n, sizeof n, " %u bytes", r->padding);
        break;
    case VERSION_TOO_OLD: {
        const size_t v = first_digit(r->head.version, vn), m = first_digit(min, strlen(min));
        put(t, " (", 2);
        put_version(t, r->head.version + v, vn - v);
        put(t, " < ", 3);
        put_version(t, min + m, strlen(min + m));
        put(t, ")", 1);
        break;
    }
    case VERSION_NOT_COMPARABLE:
        put(t, " (\"", 3);
        put_version(t, r->head.version, vn);
        put(t, "\" and \"", 7);
        put_version(t, min, strlen(min));
        put(t, "\")", 2);
        break;
    default:
        break;
    }
    put(t, n, strlen(n));
}

// The room put_fault needs at most, with its terminating zero.
static size_t fault_room(const IMAGE_REPORT *r)
{
    return 256 + 4 * (r->sig_name != NULL ? strlen(r->sig_name) : 0) +
           4 * (r->min_version != NULL ? strlen(r->min_version) : 0) + 4 * sizeof r->head.version;
}

char *fault_words(const IMAGE_REPORT *r)
{
    char *words = r->reason != SOUND ? static_cast<char *>(malloc(fault_room(r))) : NULL;

    if (words != NULL) {
        TEXT t = {NULL, words, 0};
        put_fault(&t, r);
        words[t.len] = '\0';
    }
    return words;
}

const char *reason_code(Reason reason)
{
    return reasons[reason].code;
}

const char *reason_words(Reason reason)
{
    return reasons[reason].words;
}

void complain_fault(const char *name, const IMAGE_REPORT *r)
{
    TEXT t = {NULL, NULL, 0};

    say(NULL, "swugimg: ", 9);
    emit_name(NULL, name);
    say(NULL, ": ", 2);
    put_fault(&t, r);
    say(NULL, "\n", 1);
}

// ---- Text ------------------------------------------------------------------

// Why a digest is missing, for the text form.
static const char *no_digest(const IMAGE_REPORT *r)
{
    if (!crypto_ready())
        return crypto_built() ? "none (libsodium failed to start)" : "none (this swugimg was built without libsodium)";
    return r->whole ? "none (swug writes no payload for this image)" : "none (the image is not read past 1048577 bytes)";
}

// `lead`, then "OK" or "FAILED (WHY)", and the line's end.
static void put_verdict(RESULTS *out, const char *lead, const IMAGE_REPORT *r)
{
    TEXT t = {out, NULL, 0};

    say(out, lead, strlen(lead));
    if (r->reason == SOUND) {
        say(out, "OK\n", 3);
        return;
    }
    say(out, "FAILED (", 8);
    put_fault(&t, r);
    say(out, ")\n", 2);
}

void info_text(RESULTS *out, const IMAGE_REPORT *r)
{
    char version[VERSION_TEXT_SIZE];

    version_text(r->head.version, version);
    sayf(out, "marker:   0x%02X\n", r->head.sw_or_fmw);
    say(out, "version:  ", 10);
    say(out, version, strlen(version));
    sayf(out, "\nlength:   %u\n", r->head.length);
    if (r->computed_ok)
        sayf(out, "checksum: 0x%08X stored, 0x%08X computed, %s\n", r->head.CRC, r->computed,
              r->head.CRC == r->computed ? "match" : "mismatch");
    else
        sayf(out, "checksum: 0x%08X stored, none computed\n", r->head.CRC);
    sayf(out, "size:     %lld\n", (long long)r->size);
    sayf(out, "payload:  %u present, %u padded with 0xFF\n", r->present, r->padding);
    sayf(out, "trailing: %lld\n", (long long)r->trailing);
    sayf(out, "image sha256:   %s\n", r->sha256[0] != '\0' ? r->sha256 : no_digest(r));
    sayf(out, "payload sha256: %s\n", r->payload_sha256[0] != '\0' ? r->payload_sha256 : no_digest(r));
    put_verdict(out, "verdict:  ", r);
}

void verdict_line(RESULTS *out, const char *name, const IMAGE_REPORT *r)
{
    emit_name(out, name);
    put_verdict(out, ": ", r);
}
