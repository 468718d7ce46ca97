// minisign's secret key files, read and written with libsodium:
//
//   untrusted comment: ...
//   base64("Ed" || "Sc", or two zero bytes unencrypted || "B2" || salt[32]
//          || opslimit[8] || memlimit[8] || key id[8] || secret key[64]
//          || checksum[32])
//
// The last three are XORed with an scrypt stream of the password, unless
// the key is unencrypted. The checksum is the BLAKE2b-256 of "Ed", the key
// id and the secret key; an unencrypted key from minisign -W has zeros.
// Everything that holds a secret lives in libsodium's guarded memory.
#ifndef SWUG_SECRET_KEY_H
#define SWUG_SECRET_KEY_H

#include <stddef.h>
#include <stdint.h>

#include "signature.h"

// The longest password minisign takes, and so the longest read.
#define PASSWORD_MAX 1024
// The scrypt limits minisign writes, the most it ever asks for.
#define KDF_OPSLIMIT 33554432u
#define KDF_MEMLIMIT 1073741824u

// A secret key in the clear: its id, and the Ed25519 secret key, the seed
// followed by the public key.
typedef struct {
    uint8_t id[KEY_ID_SIZE];
    uint8_t sk[64];
} SECRET_KEY;

// A secret key file as stored: the key sealed, with what unseals it.
typedef struct {
    bool encrypted;
    uint8_t salt[32];
    uint64_t opslimit, memlimit;
    uint8_t sealed[KEY_ID_SIZE + 64 + 32];  // key id, secret key, checksum
} SECRET_KEY_FILE;

// A password or PIN, in guarded memory with room for PASSWORD_MAX bytes.
typedef struct {
    char *text;
    size_t len;
} SECRET;

// Guarded memory for what holds a secret, locked out of swap where the
// system allows; forget() wipes and frees it. NULL when it cannot be had.
void *secret_memory(size_t size);
void forget(void *p);

// Random bytes, for a new key. False where the system gives none.
bool random_bytes(uint8_t *p, size_t n);

// A secret key file's text; false for anything that is not one.
bool parse_secret_key(const char *text, size_t n, SECRET_KEY_FILE *f);
// Why the scrypt limits in f cannot be used: more than minisign ever
// writes, or more memory than this machine has. NULL where they can.
const char *unusable_limits(const SECRET_KEY_FILE *f);

enum Unsealed {
    UNSEALED,
    WRONG_PASSWORD,  // or a damaged key: the checksum does not match
    DAMAGED,         // unencrypted, and its public key is not its seed's
    NO_MEMORY,       // scrypt could not have the memory the limits ask for
};
// The key in f, unsealed with the password (ignored for an unencrypted key).
Unsealed unseal_secret_key(const SECRET_KEY_FILE *f, const SECRET *password, SECRET_KEY *key);

// A new key pair with a random id, sealed with the password, or unencrypted
// for NULL. The scrypt limits are minisign's, halved as minisign does while
// that much memory cannot be had. False when no key can be made.
bool make_secret_key(const SECRET *password, SECRET_KEY *key, SECRET_KEY_FILE *f);

// The public key of a secret key.
void public_key_of(const SECRET_KEY *key, PUBLIC_KEY *pub);

// The texts of the key files, each two lines: the untrusted comment
// (minisign's where NULL), then the key. They return the length written,
// or 0 where out has not the room. The secret key's text is secret where
// the key is unencrypted, so out must be guarded memory.
#define KEY_TEXT_MAX (COMMENT_MAX + 512)
size_t secret_key_text(const SECRET_KEY_FILE *f, const char *comment, char *out, size_t room);
size_t public_key_text(const PUBLIC_KEY *key, const char *comment, char *out, size_t room);

#endif
