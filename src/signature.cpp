// Keys, signatures and digests with libsodium; see signature.h. The formats
// are minisign's and signify's: text lines, each binary field in base64.
//
//   key file         untrusted comment: ...
//                    base64("Ed" || key id || Ed25519 public key)
//   signature file   untrusted comment: ...
//                    base64("ED" or "Ed" || key id || Ed25519 signature)
//                    trusted comment: ...                 (minisign only)
//                    base64(Ed25519 signature of signature || comment)
//
// "ED" signs the BLAKE2b-512 digest of the file, "Ed" the file itself.
// A line may end in CR LF, as a Windows editor saves it.
#include "signature.h"

#include <setjmp.h>
#include <string.h>

#include <sodium.h>

static const char untrusted_prefix[] = "untrusted comment: ";
static const char trusted_prefix[] = "trusted comment: ";

bool crypto_built(void)
{
    return true;
}

// libsodium ends the process with abort() where it cannot go on, such as a
// getrandom that fails after the probe that chose it. Its misuse handler
// runs first; the one set here never returns, but jumps back to the start
// of the call it guards, which then reports the failure. The library is not
// used again after that.
static jmp_buf misused;

static void escape_misuse(void)
{
    longjmp(misused, 1);
}

bool crypto_ready(void)
{
    static int ready = 0;  // 1 started, -1 failed to

    if (ready == 0) {
        ready = -1;
        if (setjmp(misused) == 0) {
            (void)sodium_set_misuse_handler(escape_misuse);
            // The start takes the random bytes that guard its secure memory.
            if (sodium_init() >= 0)
                ready = 1;
            (void)sodium_set_misuse_handler(NULL);
        }
    }
    return ready == 1;
}

// The next line of text[*at..n), without its line end, and moves *at past it.
// False at the end of the text.
static bool next_line(const char *text, size_t n, size_t *at, const char **line, size_t *len)
{
    if (*at >= n)
        return false;
    const char *start = text + *at;
    const char *nl = static_cast<const char *>(memchr(start, '\n', n - *at));
    size_t end = nl != NULL ? (size_t)(nl - text) : n;

    *at = nl != NULL ? end + 1 : n;
    *line = start;
    *len = end - (size_t)(start - text);
    if (*len > 0 && start[*len - 1] == '\r')
        --*len;
    return true;
}

// Where the text starts: past the UTF-8 byte order mark that Windows editors
// put in front, which minisign skips too.
static size_t text_start(const char *text, size_t n)
{
    return n >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

static bool starts_with(const char *line, size_t len, const char *prefix)
{
    const size_t p = strlen(prefix);
    return len >= p && memcmp(line, prefix, p) == 0;
}

// Exactly `size` bytes from one line of base64, nothing left over.
static bool decode(const char *line, size_t len, uint8_t *out, size_t size)
{
    size_t got = 0;
    const char *end = NULL;

    return sodium_base642bin(out, size, line, len, NULL, &got, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
           got == size && end == line + len;
}

// Whether only empty lines follow.
static bool rest_is_empty(const char *text, size_t n, size_t at)
{
    const char *line;
    size_t len;

    while (next_line(text, n, &at, &line, &len))
        if (len != 0)
            return false;
    return true;
}

bool parse_public_key(const char *text, size_t n, bool bare, PUBLIC_KEY *key)
{
    uint8_t raw[2 + KEY_ID_SIZE + sizeof key->pk];
    const char *line;
    size_t at = text_start(text, n), len;

    if (memchr(text, '\0', n) != NULL)
        return false;
    if (!bare && (!next_line(text, n, &at, &line, &len) || !starts_with(line, len, untrusted_prefix)))
        return false;
    if (!next_line(text, n, &at, &line, &len) || !decode(line, len, raw, sizeof raw) || memcmp(raw, "Ed", 2) != 0 ||
        !rest_is_empty(text, n, at))
        return false;
    memcpy(key->id, raw + 2, KEY_ID_SIZE);
    memcpy(key->pk, raw + 2 + KEY_ID_SIZE, sizeof key->pk);
    return true;
}

// One block from text[*at..n): minisign's four lines, or signify's two.
// Moves *at past it and ends its trusted comment in place.
static bool parse_block(char *text, size_t n, size_t *at, SIGNATURE *s)
{
    uint8_t raw[2 + KEY_ID_SIZE + sizeof s->sig];
    const char *line;
    size_t len, after;

    if (!next_line(text, n, at, &line, &len) || !starts_with(line, len, untrusted_prefix))
        return false;
    text[line - text + len] = '\0';
    s->untrusted = line + sizeof untrusted_prefix - 1;
    if (!next_line(text, n, at, &line, &len) || !decode(line, len, raw, sizeof raw))
        return false;
    if (memcmp(raw, "ED", 2) != 0 && memcmp(raw, "Ed", 2) != 0)
        return false;
    s->hashed = raw[1] == 'D';
    memcpy(s->id, raw + 2, KEY_ID_SIZE);
    memcpy(s->sig, raw + 2 + KEY_ID_SIZE, sizeof s->sig);
    s->comment = NULL;

    // signify's signature ends here, before an empty line or the next
    // block; minisign's goes on with its comment.
    after = *at;
    if (!next_line(text, n, &after, &line, &len) || len == 0 || starts_with(line, len, untrusted_prefix))
        return !s->hashed;
    if (!starts_with(line, len, trusted_prefix))
        return false;
    *at = after;
    text[line - text + len] = '\0';
    s->comment = line + sizeof trusted_prefix - 1;
    return next_line(text, n, at, &line, &len) && decode(line, len, s->global, sizeof s->global);
}

// "PREFIX TEXT\n" then the base64 of the n bytes and "\n" at out + *len.
static bool put_lines(const char *prefix, const char *text, const uint8_t *raw, size_t n, char *out, size_t room,
                      size_t *len)
{
    const size_t lead = strlen(prefix) + strlen(text) + 1, b64 = sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL);

    if (*len + lead + b64 + 1 > room)
        return false;
    *len += (size_t)snprintf(out + *len, room - *len, "%s%s\n", prefix, text);
    sodium_bin2base64(out + *len, b64, raw, n, sodium_base64_VARIANT_ORIGINAL);
    *len += b64 - 1;
    out[(*len)++] = '\n';
    out[*len] = '\0';
    return true;
}

bool signature_text(const SIGNATURE *s, char *out, size_t room, size_t *len)
{
    uint8_t raw[2 + KEY_ID_SIZE + sizeof s->sig];

    raw[0] = 'E';
    raw[1] = s->hashed ? 'D' : 'd';
    memcpy(raw + 2, s->id, KEY_ID_SIZE);
    memcpy(raw + 2 + KEY_ID_SIZE, s->sig, sizeof s->sig);
    return put_lines(untrusted_prefix, s->untrusted, raw, sizeof raw, out, room, len) &&
           (s->comment == NULL || put_lines(trusted_prefix, s->comment, s->global, sizeof s->global, out, room, len));
}

bool parse_signatures(char *text, size_t n, SIGNATURE *sigs, size_t max, size_t *count)
{
    const char *line;
    size_t at = text_start(text, n), len;

    *count = 0;
    if (memchr(text, '\0', n) != NULL)
        return false;
    for (;;) {
        if (*count == max || !parse_block(text, n, &at, &sigs[*count]))
            return false;
        ++*count;
        size_t next = at;
        if (!next_line(text, n, &next, &line, &len) || !starts_with(line, len, untrusted_prefix))
            return rest_is_empty(text, n, at);
    }
}

static_assert(sizeof(crypto_generichash_state) <= sizeof(DIGEST::state), "room for BLAKE2b");
static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(DIGEST::state), "room for SHA-256");

// Whether s's global signature, by pk, covers its signature and its
// trusted comment.
static bool signs_comment(const SIGNATURE *s, const uint8_t *pk)
{
    uint8_t signed_comment[sizeof s->sig + SIGNATURE_FILE_MAX];
    const size_t len = strlen(s->comment);

    memcpy(signed_comment, s->sig, sizeof s->sig);
    memcpy(signed_comment + sizeof s->sig, s->comment, len);
    return crypto_sign_verify_detached(s->global, signed_comment, sizeof s->sig + len, pk) == 0;
}

// Whether sig is key's signature of the file, as s says it was signed: its
// digest, or the file itself.
static bool signed_by(const SIGNATURE *s, const PUBLIC_KEY *key, const uint8_t *blake2b, const uint8_t *file, size_t n)
{
    return s->hashed ? crypto_sign_verify_detached(s->sig, blake2b, BLAKE2B_SIZE, key->pk) == 0
                     : crypto_sign_verify_detached(s->sig, file, n, key->pk) == 0;
}

SignatureCheck verify_signature(const SIGNATURE *s, const PUBLIC_KEY *keys, size_t count,
                                const uint8_t blake2b[BLAKE2B_SIZE], const uint8_t *file, size_t n, size_t *which)
{
    const PUBLIC_KEY *key = NULL;
    bool known = false;

    for (size_t i = 0; i < count && key == NULL; i++) {
        if (memcmp(keys[i].id, s->id, KEY_ID_SIZE) != 0)
            continue;
        known = true;
        if (signed_by(s, &keys[i], blake2b, file, n)) {
            key = &keys[i];
            *which = i;
        }
    }
    if (key == NULL)
        return known ? NOT_THE_FILE : BY_UNKNOWN_KEY;
    return s->comment == NULL || signs_comment(s, key->pk) ? SIGNED : COMMENT_CHANGED;
}

void revocation_statement(const PUBLIC_KEY *key, uint8_t out[REVOCATION_SIZE])
{
    memcpy(out, "swugimg-revoke-v1", 18);  // with its zero byte
    out[18] = 'E';
    out[19] = 'd';
    memcpy(out + 20, key->id, KEY_ID_SIZE);
    memcpy(out + 20 + KEY_ID_SIZE, key->pk, sizeof key->pk);
}

bool revokes(const SIGNATURE *s, const PUBLIC_KEY *key)
{
    uint8_t statement[REVOCATION_SIZE], digest[BLAKE2B_SIZE];
    char id[2 * KEY_ID_SIZE + 1];
    const char *value = NULL, *end = NULL;
    size_t which = 0;

    revocation_statement(key, statement);
    crypto_generichash(digest, sizeof digest, statement, sizeof statement, NULL, 0);
    if (verify_signature(s, key, 1, digest, statement, sizeof statement, &which) != SIGNED)
        return false;
    const int named = s->comment != NULL ? comment_field(s->comment, "revoke", &value, &end) : 0;
    key_id_text(key->id, id);
    return named == 0 || (named == 1 && (size_t)(end - value) == sizeof id - 1 && memcmp(value, id, sizeof id - 1) == 0);
}

void digest_start(DIGEST *d, DigestKind kind)
{
    d->kind = kind;
    if (kind == BLAKE2B)
        crypto_generichash_init(reinterpret_cast<crypto_generichash_state *>(d->state), NULL, 0, BLAKE2B_SIZE);
    else
        crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state *>(d->state));
}

void digest_add(DIGEST *d, const uint8_t *p, size_t n)
{
    if (d->kind == BLAKE2B)
        crypto_generichash_update(reinterpret_cast<crypto_generichash_state *>(d->state), p, n);
    else
        crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state *>(d->state), p, n);
}

void digest_end(DIGEST *d, uint8_t *out)
{
    if (d->kind == BLAKE2B)
        crypto_generichash_final(reinterpret_cast<crypto_generichash_state *>(d->state), out, BLAKE2B_SIZE);
    else
        crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state *>(d->state), out);
}

void sha256_end_text(DIGEST *d, char text[65])
{
    uint8_t digest[crypto_hash_sha256_BYTES];

    digest_end(d, digest);
    sodium_bin2hex(text, 65, digest, sizeof digest);
}
