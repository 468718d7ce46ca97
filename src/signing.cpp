// Signing with libsodium; see signing.h. The token's side is in token.cpp.
#include "signing.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <sodium.h>

// Always returns false, so that a step reads `ok = ok && (good || refuse(...))` or `return good ||
// refuse(...)` and the first reason set is the one kept; the words are cut to fit why->what.
bool refuse(REFUSAL *why, int status, const char *name, const char *fmt, ...)
{
    va_list ap;

    why->status = status;
    why->name = name;
    va_start(ap, fmt);
    (void)vsnprintf(why->what, sizeof why->what, fmt, ap);
    va_end(ap);
    return false;
}

void keep_name(REFUSAL *why)
{
    // Copying only where name is not already held_name makes a second call harmless; a name longer
    // than 4096 bytes is kept cut short.
    if (why->name != NULL && why->name != why->held_name) {
        (void)snprintf(why->held_name, sizeof why->held_name, "%s", why->name);
        why->name = why->held_name;
    }
}

bool get_secret(const char *passfile, const char *what, bool twice, SECRET *s, REFUSAL *why)
{
    char prompt[64];
    long n;

    // The length and text are set before any reading, so that after a refusal the caller finds an
    // empty secret, and s->text is NULL only where no guarded memory was had.
    s->len = 0;
    s->text = static_cast<char *>(secret_memory(PASSWORD_MAX + 1));
    if (s->text == NULL)
        return refuse(why, 2, NULL, "cannot have guarded memory for the %s", what);
    if (passfile != NULL) {
        n = read_secret_file(passfile, s->text, PASSWORD_MAX + 1, true);
        // EMSGSIZE means the secret was longer than PASSWORD_MAX bytes; any other failure is
        // reported with errno's words.
        if (n < 0 && errno == EMSGSIZE)
            return refuse(why, 2, passfile, "the %s is longer than %d bytes", what, PASSWORD_MAX);
        if (n < 0)
            return refuse(why, 2, passfile, "cannot read: %s", strerror(errno));
        s->len = (size_t)n;
        return true;
    }
    (void)snprintf(prompt, sizeof prompt, "%c%s: ", what[0] - 'a' + 'A', what + 1);
    n = read_hidden_line(prompt, s->text, PASSWORD_MAX + 1);
    if (n < 0 && errno == ENXIO)
        return refuse(why, 2, NULL, "no terminal to ask for the %s on: give it with --passfile", what);
    if (n < 0 && errno == EMSGSIZE)
        return refuse(why, 2, NULL, "the %s is longer than %d bytes", what, PASSWORD_MAX);
    if (n < 0)
        return refuse(why, 2, NULL, "cannot read the %s: %s", what, strerror(errno));
    s->len = (size_t)n;
    if (!twice)
        return true;
    // Where no guarded memory is had for the second reading, n is -1 and the two count as
    // differing.
    char *again = static_cast<char *>(secret_memory(PASSWORD_MAX + 1));
    (void)snprintf(prompt, sizeof prompt, "%c%s, again: ", what[0] - 'a' + 'A', what + 1);
    n = again != NULL ? read_hidden_line(prompt, again, PASSWORD_MAX + 1) : -1;
    // The lengths are compared first, so sodium_memcmp reads no further into either buffer than
    // both hold.
    const bool same = n == (long)s->len && sodium_memcmp(again, s->text, s->len) == 0;
    if (again != NULL)
        forget(again);
    // Status 1: the secrets were given but do not agree, unlike the 2 of a secret that cannot be
    // had at all.
    return same || refuse(why, 1, NULL, "the %ss typed differ", what);
}

// The file `name`, whole, into guarded memory of `room` bytes: a secret key
// file is secret where it is unencrypted.
static char *read_secret_key(const char *name, size_t room, size_t *n, REFUSAL *why)
{
    char *text = static_cast<char *>(secret_memory(room));

    if (text == NULL) {
        refuse(why, 2, name, "cannot have guarded memory for the key");
        return NULL;
    }
    const long got = read_secret_file(name, text, room, false);
    if (got < 0) {
        // A file that does not fit in `room` is larger than a key file can be, and is refused as
        // no key.
        if (errno == EMSGSIZE)
            refuse(why, 2, name, "not a secret key");
        else
            refuse(why, 2, name, "cannot read: %s", strerror(errno));
        // On failure the text is wiped here and NULL returned, so the caller has nothing to free.
        forget(text);
        return NULL;
    }
    *n = (size_t)got;
    return text;
}

bool open_key_file(const char *name, const char *passfile, SIGNER *s, REFUSAL *why)
{
    SECRET_KEY_FILE *f = static_cast<SECRET_KEY_FILE *>(secret_memory(sizeof *f));
    SECRET password = {NULL, 0};
    size_t n = 0;
    // Each later step runs only while ok holds, so the first refusal stays in why; ok is false
    // wherever f is NULL, which keeps f->encrypted from being read then.
    char *text = f != NULL ? read_secret_key(name, SIGNATURE_FILE_MAX + 1, &n, why) : NULL;
    bool ok = text != NULL && (parse_secret_key(text, n, f) || refuse(why, 2, name, "not a secret key"));

    // The parsed key file holds what unsealing needs, so the raw text is wiped at once.
    if (text != NULL)
        forget(text);
    const char *limits = ok ? unusable_limits(f) : NULL;
    ok = ok && (limits == NULL || refuse(why, 2, name, "%s", limits));
    // An unencrypted key asks for no password, as with minisign.
    ok = ok && (!f->encrypted || get_secret(passfile, "password", false, &password, why));
    s->kind = KEY_FILE;
    // s->key is set on every path, NULL unless the key is to be unsealed, so close_signer finds
    // either the key or NULL.
    s->key = ok ? static_cast<SECRET_KEY *>(secret_memory(sizeof *s->key)) : NULL;
    if (ok && s->key == NULL)
        ok = refuse(why, 2, name, "cannot have guarded memory for the key");
    if (ok) {
        switch (unseal_secret_key(f, &password, s->key)) {
        case UNSEALED:
            break;
        case WRONG_PASSWORD:
            ok = refuse(why, 1, name, "wrong password (or a damaged key)");
            break;
        case DAMAGED:
            ok = refuse(why, 2, name, "a damaged key: its public half is not its secret's");
            break;
        case NO_MEMORY:
            // The amount is the key file's own memory limit for deriving the key from the
            // password.
            ok = refuse(why, 2, name, "cannot have the %llu bytes of memory its password needs",
                        (unsigned long long)f->memlimit);
            break;
        }
    }
    // The public half comes from the unsealed secret, so its id is the one signatures carry.
    if (ok)
        public_key_of(s->key, &s->pub);
    // The password and key file are wiped whatever came of it; a key that failed is wiped too,
    // leaving nothing for close_signer.
    if (password.text != NULL)
        forget(password.text);
    if (f != NULL)
        forget(f);
    if (!ok && s->key != NULL) {
        forget(s->key);
        s->key = NULL;
    }
    return ok;
}

bool open_program(const char *program, const char *pub, SIGNER *s, REFUSAL *why)
{
    // An empty ring makes key[0] the key load_key adds, since a duplicate can only arise against
    // keys already there.
    KEYRING ring = {};

    s->kind = PROGRAM;
    s->key = NULL;
    s->program = program;
    switch (load_key(&ring, pub, false)) {
    case LOADED:
        s->pub = ring.key[0];
        return true;
    case MALFORMED:
        return refuse(why, 2, pub, "not a public key");
    // load_key turns MISSING into UNREADABLE, with errno left set, so every other case is one that
    // could not be read.
    default:
        return refuse(why, 2, pub, "cannot read: %s", strerror(errno));
    }
}

void close_signer(SIGNER *s)
{
    if (s->key != NULL)
        forget(s->key);
    s->key = NULL;
    if (s->kind == TOKEN)
        close_token(s);
}

bool parse_signer_output(const uint8_t *p, size_t n, uint8_t sig[64])
{
    size_t got = 0;
    const char *end = NULL;

    // Exactly 64 bytes are taken as raw, whatever they hold.
    if (n == 64) {
        memcpy(sig, p, 64);
        return true;
    }
    // Base64, with a line end or none.
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r'))
        n--;
    const char *text = reinterpret_cast<const char *>(p);
    // 64 bytes in padded base64 are 22 groups of 4 characters, 88 in all; `end` at text + n
    // refuses anything after them.
    return n == 88 && sodium_base642bin(sig, 64, text, n, NULL, &got, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
           got == 64 && end == text + n;
}

// The program run with the key id as its one argument, the message on its
// standard input; its signature from its standard output.
static bool program_signs(SIGNER *s, const uint8_t *m, size_t n, uint8_t sig[64], REFUSAL *why)
{
    char id[2 * KEY_ID_SIZE + 1];
    const char *argv[] = {s->program, id, NULL};
    uint8_t out[256];
    size_t got = 0;
    long r = 0;
    CHILD c;
    CHILD_END end;

    key_id_text(s->pub.id, id);
    if (!start_program(argv, &c))
        return refuse(why, 2, s->program, "cannot run: %s", strerror(errno));
    const bool fed = write_to(&c, m, n);
    // Its standard input is closed once the message is written, so the program sees where the
    // message ends before its output is read.
    close_to(&c);
    while (got < sizeof out && (r = read_from(&c, out + got, sizeof out - got)) > 0)
        got += (size_t)r;
    // What it writes past that is drained, so that it can end.
    for (uint8_t rest[256]; r > 0 && (r = read_from(&c, rest, sizeof rest)) > 0;)
        got = sizeof out + 1;
    end_program(&c, &end);
    if (end.signaled)
        return refuse(why, 1, s->program, "ended by signal %d", end.code);
    if (end.code != 0)
        return refuse(why, 1, s->program, "ended with status %d", end.code);
    if (!fed || r < 0)
        return refuse(why, 1, s->program, "did not take the message or give its signature whole");
    if (got > sizeof out || !parse_signer_output(out, got, sig))
        return refuse(why, 1, s->program, "gave %s%llu bytes, where a signature is 64 raw, or 88 in base64",
                      got > sizeof out ? "more than " : "", (unsigned long long)(got > sizeof out ? sizeof out : got));
    return true;
}

static bool signs(SIGNER *s, const uint8_t *m, size_t n, uint8_t sig[64], REFUSAL *why)
{
    switch (s->kind) {
    case KEY_FILE:
        return crypto_sign_detached(sig, NULL, m, n, s->key->sk) == 0 || refuse(why, 1, NULL, "cannot sign");
    case PROGRAM:
        return program_signs(s, m, n, sig, why);
    case TOKEN:
        return token_signs(s, m, n, sig, why);
    }
    return false;
}

bool sign_prehashed(SIGNER *s, const uint8_t digest[BLAKE2B_SIZE], const char *comment, SIGNATURE *out,
                    REFUSAL *why)
{
    const size_t len = strlen(comment);
    uint8_t signed_comment[64 + TRUSTED_COMMENT_MAX];
    // Only a program is named in a refusal, as its output is what may fail to verify.
    const char *who = s->kind == PROGRAM ? s->program : NULL;

    // The limit keeps 64 + len within signed_comment.
    if (len > TRUSTED_COMMENT_MAX)
        return refuse(why, 2, NULL, "the trusted comment is longer than %d bytes", TRUSTED_COMMENT_MAX);
    out->hashed = true;
    memcpy(out->id, s->pub.id, KEY_ID_SIZE);
    // The comment is pointed at, not copied, so the caller's string must outlive out.
    out->comment = comment;
    // The 64-byte BLAKE2b digest is signed, not the file, as a hashed "ED" signature holds.
    if (!signs(s, digest, BLAKE2B_SIZE, out->sig, why))
        return false;
    // Verifying with pub refuses a program or token whose key is not the public key given.
    if (crypto_sign_verify_detached(out->sig, digest, BLAKE2B_SIZE, s->pub.pk) != 0)
        return refuse(why, 1, who, "made a signature that does not verify with the public key");
    // The global signature covers the first signature followed by the comment's bytes, with no
    // terminating zero.
    memcpy(signed_comment, out->sig, 64);
    memcpy(signed_comment + 64, comment, len);
    if (!signs(s, signed_comment, 64 + len, out->global, why))
        return false;
    if (crypto_sign_verify_detached(out->global, signed_comment, 64 + len, s->pub.pk) != 0)
        return refuse(why, 1, who, "made a signature that does not verify with the public key");
    return true;
}
