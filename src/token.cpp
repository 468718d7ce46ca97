// Keys in PKCS#11 tokens, through the helper swugimg-pkcs11, which holds the
// module in a process of its own (pkcs11_helper.cpp has the frames they
// talk in). The PIN is got here, as every password is, and handed over.
#include <errno.h>
#include <string.h>

#include <sodium.h>

#include "pkcs11_uri.h"
#include "signing.h"

// The helper's name; where the build has no pkcs11.h there is none.
#ifndef SWUG_PKCS11_HELPER
#define SWUG_PKCS11_HELPER ""
#endif

static bool send_frame(CHILD *c, char type, const void *p, size_t n)
{
    const uint8_t head[5] = {(uint8_t)type, (uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};

    return write_to(c, head, sizeof head) && write_to(c, static_cast<const uint8_t *>(p), n);
}

static bool read_all(CHILD *c, uint8_t *p, size_t n)
{
    for (long got; n > 0; p += got, n -= (size_t)got)
        if ((got = read_from(c, p, n)) <= 0)
            return false;
    return true;
}

// The helper's answer of type `want`, into data (room bytes). A refusal it
// sends, or its end, becomes why.
static bool answer(SIGNER *s, char want, uint8_t *data, size_t room, size_t *n, REFUSAL *why)
{
    uint8_t head[5], words[512];

    if (!read_all(&s->token, head, sizeof head)) {
        CHILD_END end;
        end_program(&s->token, &end);
        s->kind = KEY_FILE;  // nothing left to close
        if (end.signaled)
            return refuse(why, 2, NULL, "the PKCS#11 module ended its helper by signal %d", end.code);
        return refuse(why, 2, NULL, "the PKCS#11 helper ended with status %d", end.code);
    }
    *n = (size_t)head[1] | (size_t)head[2] << 8 | (size_t)head[3] << 16 | (size_t)head[4] << 24;
    if (head[0] == 'E' && *n >= 1 && *n <= sizeof words && read_all(&s->token, words, *n))
        return refuse(why, words[0] == 1 ? 1 : 2, NULL, "PKCS#11 token: %.*s", (int)*n - 1,
                      reinterpret_cast<char *>(words + 1));
    if (head[0] != (uint8_t)want || *n > room || !read_all(&s->token, data, *n))
        return refuse(why, 2, NULL, "the PKCS#11 helper answered out of turn");
    return true;
}

// The PIN, from the first source there is: the URI's pin-value or
// pin-source, --passfile, or the terminal.
static bool pin_of(const PKCS11_URI *u, const char *passfile, SECRET *pin, REFUSAL *why)
{
    if (u->pin_value == NULL) {
        const char *source = u->pin_source;
        if (source != NULL && strncmp(source, "file:", 5) == 0)
            source += strncmp(source, "file://", 7) == 0 ? 7 : 5;
        if (get_secret(source != NULL ? source : passfile, "PIN", false, pin, why))
            return true;
        keep_name(why);  // the URI, which names the file, goes first
        return false;
    }
    pin->len = strlen(u->pin_value);
    pin->text = static_cast<char *>(secret_memory(PASSWORD_MAX + 1));
    if (pin->text == NULL || pin->len > PASSWORD_MAX)
        return refuse(why, 2, NULL, "the pin-value is longer than %d bytes", PASSWORD_MAX);
    memcpy(pin->text, u->pin_value, pin->len + 1);
    return true;
}

bool open_token(const char *uri, const char *passfile, const char *pub, SIGNER *s, REFUSAL *why)
{
    PKCS11_URI *u = static_cast<PKCS11_URI *>(secret_memory(sizeof *u));  // it may hold a pin-value
    char helper[4096], words[256];
    uint8_t told[64] = {}, pk[32];
    size_t n = 0;
    SECRET pin = {NULL, 0};
    KEYRING ring = {};

    s->kind = KEY_FILE;
    s->key = NULL;
    if (u == NULL)
        return refuse(why, 2, NULL, "cannot have guarded memory for the URI");
    bool ok = parse_pkcs11_uri(uri, u, words, sizeof words) || refuse(why, 2, NULL, "not a PKCS#11 URI: %s", words);
    ok = ok && (pub == NULL || load_key(&ring, pub, false) == LOADED ||
                refuse(why, 2, pub, "not a public key, or cannot read: %s", strerror(errno)));
    ok = ok && (SWUG_PKCS11_HELPER[0] != '\0' ||
                refuse(why, 2, NULL, "this swugimg was built without PKCS#11 (Debian: apt-get install libp11-kit-dev, then build again)"));
    ok = ok && (program_beside(SWUG_PKCS11_HELPER, helper, sizeof helper) ||
                refuse(why, 2, NULL, "its helper %s is not installed beside swugimg", SWUG_PKCS11_HELPER));
    const char *argv[] = {helper, NULL};
    if (ok && !start_program(argv, &s->token))
        ok = refuse(why, 2, helper, "cannot run: %s", strerror(errno));
    if (ok)
        s->kind = TOKEN;
    ok = ok && (send_frame(&s->token, 'U', uri, strlen(uri)) || refuse(why, 2, helper, "does not listen"));
    ok = ok && answer(s, 'T', told, sizeof told, &n, why) && n >= 1;
    // A token that takes its PIN on a pad of its own is asked for none.
    if (ok && told[0] == 1)
        ok = pin_of(u, passfile, &pin, why) && send_frame(&s->token, 'P', pin.text, pin.len);
    else if (ok)
        ok = send_frame(&s->token, 'P', "", 0);
    ok = ok && answer(s, 'K', pk, sizeof pk, &n, why) && (n == sizeof pk || refuse(why, 2, NULL, "the token's key is no Ed25519 key"));
    if (ok) {
        // Its id is that of the public key file where one is given, so that
        // a key moved into a token keeps the id devices know it by; else the
        // first 8 bytes of the BLAKE2b-512 of the key.
        uint8_t digest[BLAKE2B_SIZE];
        crypto_generichash(digest, sizeof digest, pk, sizeof pk, NULL, 0);
        memcpy(s->pub.id, pub != NULL ? ring.key[0].id : digest, KEY_ID_SIZE);
        memcpy(s->pub.pk, pk, sizeof pk);
        ok = pub == NULL || memcmp(ring.key[0].pk, pk, sizeof pk) == 0 ||
             refuse(why, 2, pub, "not the public key of the token's key");
    }
    if (pin.text != NULL)
        forget(pin.text);
    forget(u);
    if (!ok)
        close_token(s);
    return ok;
}

bool token_signs(SIGNER *s, const uint8_t *m, size_t n, uint8_t sig[64], REFUSAL *why)
{
    size_t got = 0;

    if (!send_frame(&s->token, 'S', m, n))
        return refuse(why, 2, NULL, "the PKCS#11 helper does not listen");
    return answer(s, 'G', sig, 64, &got, why) && (got == 64 || refuse(why, 2, NULL, "the token gave no signature"));
}

void close_token(SIGNER *s)
{
    CHILD_END end;

    if (s->kind == TOKEN)
        end_program(&s->token, &end);
    s->kind = KEY_FILE;
}
