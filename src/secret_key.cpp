// minisign's secret key files; see secret_key.h.
#include "secret_key.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <sodium.h>

#include "platform.h"

// The decoded key's bytes: three two-byte tags, the 32-byte salt, the two 8-byte limits, then the
// sealed id, secret key and checksum. With an 8-byte id that is 158 bytes, the salt at offset 6,
// the limits at 38 and 46, and the sealed part at 54.
#define RAW_SIZE (2 + 2 + 2 + 32 + 8 + 8 + KEY_ID_SIZE + 64 + 32)

static const char untrusted_prefix[] = "untrusted comment: ";

void *secret_memory(size_t size)
{
    return sodium_malloc(size);
}

void forget(void *p)
{
    sodium_free(p);  // wipes it first
}

// libsodium aborts where getrandom fails after its start; the handler set
// here jumps back instead, so that the failure is reported.
static jmp_buf misused;

static void escape_misuse(void)
{
    longjmp(misused, 1);
}

// setjmp returns nonzero only when escape_misuse jumps back out of randombytes_buf. The handler is
// cleared after a normal return, so later misuse aborts again.
bool random_bytes(uint8_t *p, size_t n)
{
    if (setjmp(misused) != 0)
        return false;  // libsodium is not used again after this
    (void)sodium_set_misuse_handler(escape_misuse);
    randombytes_buf(p, n);
    (void)sodium_set_misuse_handler(NULL);
    return true;
}

// Little-endian: p[7] is shifted in first, so p[0] ends up as the lowest byte. Bytes 01 02 00 00
// 00 00 00 00 give 0x0201.
static uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;

    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

static void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++, v >>= 8)
        p[i] = (uint8_t)v;
}

// The decoded bytes hold the sealed key, so they go to guarded memory and are wiped before
// returning, whatever the outcome. The text must be a byte order mark at most, the untrusted
// comment line, then exactly one base64 line of RAW_SIZE bytes.
bool parse_secret_key(const char *text, size_t n, SECRET_KEY_FILE *f)
{
    uint8_t *raw = static_cast<uint8_t *>(secret_memory(RAW_SIZE));
    size_t at = n >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0, got = 0;
    const char *end = NULL;

    const char *nl = static_cast<const char *>(memchr(text + at, '\n', n - at));
    // The first line must be at least as long as the prefix before it is compared, so that memcmp
    // never reads past the line end.
    bool ok = raw != NULL && nl != NULL && (size_t)(nl - text) - at >= sizeof untrusted_prefix - 1 &&
              memcmp(text + at, untrusted_prefix, sizeof untrusted_prefix - 1) == 0;
    if (ok) {
        // The key's line, with or without its line end, and nothing after.
        const char *line = nl + 1, *stop = text + n;
        // Every trailing CR and LF is dropped, so "\n", "\r\n" or several blank line ends all
        // pass, while any other line after the key fails the memchr test below.
        while (stop > line && (stop[-1] == '\n' || stop[-1] == '\r'))
            stop--;
        ok = memchr(line, '\n', (size_t)(stop - line)) == NULL &&
             sodium_base642bin(raw, RAW_SIZE, line, (size_t)(stop - line), NULL, &got, &end,
                               sodium_base64_VARIANT_ORIGINAL) == 0 &&
             got == RAW_SIZE && end == stop;
    }
    // Offset 0 must be "Ed" and offset 4 "B2"; offset 2 is "Sc" when encrypted or two zero bytes
    // when not, and anything else is rejected.
    ok = ok && memcmp(raw, "Ed", 2) == 0 && memcmp(raw + 4, "B2", 2) == 0 &&
         (memcmp(raw + 2, "Sc", 2) == 0 || memcmp(raw + 2, "\0\0", 2) == 0);
    if (ok) {
        f->encrypted = raw[2] == 'S';
        memcpy(f->salt, raw + 6, sizeof f->salt);
        f->opslimit = le64(raw + 38);
        f->memlimit = le64(raw + 46);
        memcpy(f->sealed, raw + 54, sizeof f->sealed);
    }
    if (raw != NULL)
        forget(raw);
    return ok;
}

// An unencrypted key runs no scrypt, so its limits are never checked.
const char *unusable_limits(const SECRET_KEY_FILE *f)
{
    if (!f->encrypted)
        return NULL;
    if (f->opslimit > KDF_OPSLIMIT || f->memlimit > KDF_MEMLIMIT)
        return "its scrypt limits are more than minisign ever writes";
    if (f->memlimit > physical_memory())
        return "its scrypt limits ask for more memory than this machine has";
    return NULL;
}

// The checksum of a key: BLAKE2b-256 of "Ed", its id and its secret key.
static void checksum(const SECRET_KEY *key, uint8_t out[32])
{
    crypto_generichash_state st;

    crypto_generichash_init(&st, NULL, 0, 32);
    crypto_generichash_update(&st, reinterpret_cast<const uint8_t *>("Ed"), 2);
    crypto_generichash_update(&st, key->id, sizeof key->id);
    crypto_generichash_update(&st, key->sk, sizeof key->sk);
    crypto_generichash_final(&st, out, 32);
    sodium_memzero(&st, sizeof st);
}

// The scrypt stream of the password that f's key is sealed with, XORed
// into what `sealed` holds. False when scrypt fails: it has not the memory.
static bool xor_stream(const SECRET_KEY_FILE *f, const SECRET *password, uint8_t *sealed)
{
    // The stream is as long as the sealed part, and XOR is its own inverse, so the same call seals
    // in make_secret_key and unseals here. On failure the bytes are left as they were.
    uint8_t *stream = static_cast<uint8_t *>(secret_memory(sizeof f->sealed));

    if (stream == NULL)
        return false;
    const bool ok = crypto_pwhash_scryptsalsa208sha256(stream, sizeof f->sealed, password->text, password->len,
                                                       f->salt, f->opslimit, (size_t)f->memlimit) == 0;
    for (size_t i = 0; ok && i < sizeof f->sealed; i++)
        sealed[i] ^= stream[i];
    forget(stream);
    return ok;
}

Unsealed unseal_secret_key(const SECRET_KEY_FILE *f, const SECRET *password, SECRET_KEY *key)
{
    // The sealed part is copied into guarded memory so that f stays sealed and the clear key never
    // sits in ordinary memory. result stays NO_MEMORY when scrypt fails.
    uint8_t *sealed = static_cast<uint8_t *>(secret_memory(sizeof f->sealed));
    Unsealed result = NO_MEMORY;

    if (sealed == NULL)
        return NO_MEMORY;
    memcpy(sealed, f->sealed, sizeof f->sealed);
    if (!f->encrypted || xor_stream(f, password, sealed)) {
        uint8_t want[32], pk[32], seed_sk[64];
        memcpy(key->id, sealed, KEY_ID_SIZE);
        memcpy(key->sk, sealed + KEY_ID_SIZE, sizeof key->sk);
        checksum(key, want);
        static const uint8_t none[32] = {};
        const uint8_t *stored = sealed + KEY_ID_SIZE + sizeof key->sk;
        // minisign -W writes no checksum; there, the public half of the key
        // must be the one its seed gives.
        const bool unchecked = !f->encrypted && sodium_memcmp(stored, none, 32) == 0;
        crypto_sign_seed_keypair(pk, seed_sk, key->sk);
        // A checksum mismatch comes first: on an encrypted key a wrong password gives garbage, so
        // it reads as WRONG_PASSWORD, while unencrypted it is DAMAGED. Then the public half stored
        // in sk must equal the one derived from the seed.
        result = !unchecked && sodium_memcmp(stored, want, 32) != 0 ? (f->encrypted ? WRONG_PASSWORD : DAMAGED)
                 : sodium_memcmp(pk, key->sk + 32, 32) != 0         ? DAMAGED
                                                                     : UNSEALED;
        sodium_memzero(seed_sk, sizeof seed_sk);
        sodium_memzero(want, sizeof want);
    }
    forget(sealed);
    return result;
}

bool make_secret_key(const SECRET *password, SECRET_KEY *key, SECRET_KEY_FILE *f)
{
    uint8_t pk[32];

    // Zeroing first leaves an unencrypted file with zero salt, limits and checksum, the form
    // unseal treats as unchecked.
    memset(f, 0, sizeof *f);
    f->encrypted = password != NULL;
    if (!random_bytes(key->id, sizeof key->id) || (f->encrypted && !random_bytes(f->salt, sizeof f->salt)))
        return false;
    crypto_sign_keypair(pk, key->sk);
    memcpy(f->sealed, key->id, KEY_ID_SIZE);
    memcpy(f->sealed + KEY_ID_SIZE, key->sk, sizeof key->sk);
    if (!f->encrypted)
        return true;
    // The checksum is written before the XOR below, so it is sealed along with the id and key.
    checksum(key, f->sealed + KEY_ID_SIZE + sizeof key->sk);
    // minisign's limits, halved while scrypt cannot have that much memory.
    f->opslimit = KDF_OPSLIMIT;
    f->memlimit = KDF_MEMLIMIT;
    // Each failed try leaves f->sealed untouched, so the next try XORs the same bytes. Both limits
    // halve together, from 1 GiB to 512 MiB and so on, until a half would fall below libsodium's
    // minimum.
    while (!xor_stream(f, password, f->sealed)) {
        if (f->memlimit / 2 < crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN)
            return false;
        f->opslimit /= 2;
        f->memlimit /= 2;
    }
    return true;
}

void public_key_of(const SECRET_KEY *key, PUBLIC_KEY *pub)
{
    memcpy(pub->id, key->id, KEY_ID_SIZE);
    // The last 32 bytes of an Ed25519 secret key are its public key.
    memcpy(pub->pk, key->sk + 32, sizeof pub->pk);
}

// "untrusted comment: COMMENT\n", then the base64 of the n bytes and "\n".
static size_t key_text(const char *comment, const uint8_t *raw, size_t n, char *out, size_t room)
{
    // lead counts the prefix, the comment and its newline. ENCODED_LEN already counts base64's
    // terminating zero, and the extra 1 is for the final newline, so the zero still fits after it.
    const size_t lead = sizeof untrusted_prefix - 1 + strlen(comment) + 1;
    const size_t b64 = sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL);

    if (lead + b64 + 1 > room)
        return 0;
    (void)snprintf(out, room, "%s%s\n", untrusted_prefix, comment);
    sodium_bin2base64(out + lead, b64, raw, n, sodium_base64_VARIANT_ORIGINAL);
    const size_t len = lead + strlen(out + lead);
    out[len] = '\n';
    out[len + 1] = '\0';
    // The length excludes the terminating zero.
    return len + 1;
}

size_t secret_key_text(const SECRET_KEY_FILE *f, const char *comment, char *out, size_t room)
{
    // Built in guarded memory, because an unencrypted key's bytes are the clear secret key.
    uint8_t *raw = static_cast<uint8_t *>(secret_memory(RAW_SIZE));

    if (raw == NULL)
        return 0;
    raw[0] = 'E';
    raw[1] = 'd';
    raw[2] = f->encrypted ? 'S' : 0;
    raw[3] = f->encrypted ? 'c' : 0;
    raw[4] = 'B';
    raw[5] = '2';
    memcpy(raw + 6, f->salt, sizeof f->salt);
    put_le64(raw + 38, f->opslimit);
    put_le64(raw + 46, f->memlimit);
    memcpy(raw + 54, f->sealed, sizeof f->sealed);
    // The byte layout mirrors what parse_secret_key reads back.
    const size_t n = key_text(comment != NULL ? comment
                              : f->encrypted  ? "minisign encrypted secret key"
                                              : "minisign unencrypted secret key",
                              raw, RAW_SIZE, out, room);
    forget(raw);
    return n;
}

size_t public_key_text(const PUBLIC_KEY *key, const char *comment, char *out, size_t room)
{
    // "Ed", the id and the 32-byte key: 42 bytes with an 8-byte id. The default comment carries
    // the id as text.
    uint8_t raw[2 + KEY_ID_SIZE + 32];
    char id[2 * KEY_ID_SIZE + 1], own[64];

    key_id_text(key->id, id);
    (void)snprintf(own, sizeof own, "minisign public key %s", id);
    raw[0] = 'E';
    raw[1] = 'd';
    memcpy(raw + 2, key->id, KEY_ID_SIZE);
    memcpy(raw + 2 + KEY_ID_SIZE, key->pk, sizeof key->pk);
    return key_text(comment != NULL ? comment : own, raw, sizeof raw, out, room);
}
