// Loading key and signature files; see signature.h.
#include "signature.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "reading.h"

// Reads a key or signature file into text, which holds SIGNATURE_FILE_MAX
// bytes and a terminating zero; a longer file is not read on, so that
// /dev/zero or a huge file fails at once, as MALFORMED. UNREADABLE leaves
// the reason in errno.
static Loaded read_small(const char *name, char *text, size_t *n)
{
    FILE *f = open_read(name);
    bool longer = false, ok;

    // A name whose folder part is a file names no file either.
    if (f == NULL)
        return errno == ENOENT || errno == ENOTDIR ? MISSING : UNREADABLE;
    ok = read_up_to(f, reinterpret_cast<uint8_t *>(text), SIGNATURE_FILE_MAX, n, &longer);
    text[*n] = '\0';
    errno = close_read(f, ok);
    return errno != 0 ? UNREADABLE : longer ? MALFORMED : LOADED;
}

Loaded load_key(KEYRING *ring, const char *source, bool bare)
{
    char text[SIGNATURE_FILE_MAX + 1];
    size_t n = strlen(source);

    if (!bare) {
        const Loaded got = read_small(source, text, &n);
        if (got != LOADED)
            return got == MISSING ? UNREADABLE : got;  // a key that is not there cannot be read
    }
    PUBLIC_KEY *key = &ring->key[ring->count];
    // cppcheck-suppress legacyUninitvar ; read_small filled it wherever it is used
    if (!parse_public_key(bare ? source : text, n, bare, key))
        return MALFORMED;
    // A key given twice is one key, and counts once.
    for (size_t k = 0; k < ring->count; k++)
        if (memcmp(&ring->key[k], key, sizeof *key) == 0)
            return LOADED;
    ring->count++;
    return LOADED;
}

void load_signature(SIGNATURE_FILE *sf)
{
    size_t n = 0;

    sf->count = 0;
    sf->loaded = read_small(sf->name, sf->text, &n);
    sf->error = sf->loaded == UNREADABLE ? errno : 0;
    if (sf->loaded == LOADED && !parse_signatures(sf->text, n, sf->sig, MAX_SIGNATURES, &sf->count))
        sf->loaded = MALFORMED;
}

int comment_field(const char *comment, const char *name, const char **value, const char **end)
{
    const size_t n = strlen(name);
    int found = 0;

    for (const char *field = comment; field != NULL; field = strchr(field, '\t')) {
        field += *field == '\t';
        if (strncmp(field, name, n) != 0 || field[n] != ':')
            continue;
        if (found++ > 0)
            return -1;
        *value = field + n + 1;
        *end = *value + strcspn(*value, "\t");
    }
    return found;
}

void key_id_text(const uint8_t *id, char *text)
{
    for (size_t i = 0; i < KEY_ID_SIZE; i++)
        (void)snprintf(text + 2 * i, 3, "%02X", id[KEY_ID_SIZE - 1 - i]);
}

Revocation load_revocation(KEYRING *ring, const char *name)
{
    SIGNATURE_FILE sf;
    bool given = false, revoked = false;

    sf.name = name;
    load_signature(&sf);
    if (sf.loaded == MISSING || sf.loaded == UNREADABLE)
        return UNREADABLE_STATEMENT;
    if (sf.loaded == MALFORMED)
        return NOT_A_STATEMENT;
    for (size_t i = 0; i < sf.count; i++)
        for (size_t k = 0; k < ring->count; k++) {
            if (memcmp(sf.sig[i].id, ring->key[k].id, KEY_ID_SIZE) != 0)
                continue;
            given = true;
            if (revokes(&sf.sig[i], &ring->key[k])) {
                ring->revoked[k] = true;
                revoked = true;
            }
        }
    return revoked ? REVOKES : given ? NOT_A_STATEMENT : FOR_KEY_NOT_GIVEN;
}
